#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/sys/error.hpp"
#include "station/access.hpp"
#include "station/storage/sql.hpp"

// The station's users, kept in its database beside the records. A user is disabled, never
// removed: records and the audit trail go on naming them.
namespace kelpo::station {

struct User {
    std::string name;  // the text of the user's badge
    UserRole role = UserRole::operatorRole;
    std::string secretHash;  // Argon2id hash of the PIN or passphrase
    std::string createdAt;
    std::optional<std::string> disabledAt;
};

class UserStore {
public:
    explicit UserStore(sql::Pool& pool) : pool_(pool) {}

    // Stores a new user; false when the name is taken (by a disabled user too).
    sys::Result<bool> add(const User& user);
    // Every user, by name.
    sys::Result<std::vector<User>> list();
    sys::Result<std::optional<User>> find(const std::string& name);
    enum class Disabled {
        now,
        already,
        noSuchUser,
    };
    sys::Result<Disabled> disable(const std::string& name, const std::string& at);

private:
    sql::Pool& pool_;
};

}  // namespace kelpo::station
