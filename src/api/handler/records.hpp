#pragma once

#include <string>

#include "platform/web/binding/source.hpp"

namespace kelpo::handler {

// Request records: one text field each, empty until binding fills it.
struct SNDto {
    std::string SN;
    static constexpr web::FieldSpec kField{"SN", "sn"};
    std::string& field() { return SN; }
};

struct EPMac {
    std::string Mac;
    static constexpr web::FieldSpec kField{"Mac", "mac"};
    std::string& field() { return Mac; }
};

struct DEP {
    std::string ID;
    static constexpr web::FieldSpec kField{"ID", "ID"};
    std::string& field() { return ID; }
};

}  // namespace kelpo::handler
