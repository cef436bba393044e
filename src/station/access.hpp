#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// Who may do what at the station: the roles of its users and the one table of the actions
// each role is allowed. Every check of a right reads this table; the README shows it.
namespace kelpo::station {

enum class UserRole {
    operatorRole,  // "operator" (a C++ keyword)
    technician,
    supervisor,
    engineer,
    admin,
};
inline constexpr std::size_t kRoleCount = 5;
inline constexpr std::array<UserRole, kRoleCount> kRoles = {UserRole::operatorRole, UserRole::technician,
                                                            UserRole::supervisor, UserRole::engineer, UserRole::admin};

enum class Action {
    readRecords,        // history, a record, exports, dashboard, limit sets, overrides
    runUnit,            // store a unit's record
    finalizePass,       // finalize a unit that passed
    retryStep,          // run a failed step again
    setAside,           // set a unit aside
    overrideFinalize,   // finalize a unit that did not pass, giving the reason
    retestBeyondCount,  // allow a retest beyond the limit's count of attempts
    editLimits,         // store a new limit-set version
    editSlots,          // change the station's slots
    editTestPlans,      // change a test plan
    manageUsers,        // add, list and disable users
    readAudit,          // read the audit trail
};

struct Permission {
    Action action;
    std::string_view name;                 // as the README and the API name it
    std::array<bool, kRoleCount> allowed;  // in the order of kRoles
};

// The table, one row per action, in the order of the enumeration.
std::span<const Permission> permissions();

[[nodiscard]] bool allows(UserRole role, Action action);

std::string_view roleName(UserRole role);
// The role with its article, as a refusal says it: "an operator", "a supervisor".
std::string roleWithArticle(UserRole role);
std::optional<UserRole> roleFromName(std::string_view name);
std::string_view actionName(Action action);

}  // namespace kelpo::station
