#include "station/access.hpp"

namespace kelpo::station {
namespace {

// The table below reads as a grid of X (allowed) and o (refused).
// NOLINTNEXTLINE(readability-identifier-naming)
constexpr bool X = true;
// NOLINTNEXTLINE(readability-identifier-naming)
constexpr bool o = false;

// Operators run units; technicians also retry and set aside; supervisors also decide what the
// rules alone would refuse; engineers change what the line tests against (but do not
// override a verdict); admins only manage the people. Everyone reads.
constexpr std::array<Permission, 12> kTable = {{
    //                                                 operator technician supervisor engineer admin
    {Action::readRecords, "read-records", {X, X, X, X, X}},
    {Action::runUnit, "run-unit", {X, X, X, X, o}},
    {Action::finalizePass, "finalize-pass", {X, X, X, X, o}},
    {Action::retryStep, "retry-step", {o, X, X, X, o}},
    {Action::setAside, "set-aside", {o, X, X, X, o}},
    {Action::overrideFinalize, "override-finalize", {o, o, X, o, o}},
    {Action::retestBeyondCount, "retest-beyond-count", {o, o, X, o, o}},
    {Action::editLimits, "edit-limits", {o, o, o, X, o}},
    {Action::editSlots, "edit-slots", {o, o, o, X, o}},
    {Action::editTestPlans, "edit-test-plans", {o, o, o, X, o}},
    {Action::manageUsers, "manage-users", {o, o, o, o, X}},
    {Action::readAudit, "read-audit", {o, o, X, X, X}},
}};

constexpr std::array<std::string_view, kRoleCount> kRoleNames = {"operator", "technician", "supervisor", "engineer",
                                                                 "admin"};

// The table is indexed by the enumeration: a row out of place would grant the wrong action.
constexpr bool inOrder() {
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        if (static_cast<std::size_t>(kTable[i].action) != i) return false;
    }
    return true;
}
static_assert(inOrder(), "the permission table lists the actions in the order of the enumeration");

}  // namespace

std::span<const Permission> permissions() { return kTable; }

bool allows(UserRole role, Action action) {
    return kTable.at(static_cast<std::size_t>(action)).allowed.at(static_cast<std::size_t>(role));
}

std::string_view roleName(UserRole role) { return kRoleNames.at(static_cast<std::size_t>(role)); }

std::string roleWithArticle(UserRole role) {
    const std::string_view name = roleName(role);
    const bool vowel = std::string_view("aeiou").find(name.front()) != std::string_view::npos;
    return (vowel ? "an " : "a ") + std::string(name);
}

std::optional<UserRole> roleFromName(std::string_view name) {
    for (const UserRole r : kRoles) {
        if (roleName(r) == name) return r;
    }
    return std::nullopt;
}

std::string_view actionName(Action action) { return kTable.at(static_cast<std::size_t>(action)).name; }

}  // namespace kelpo::station
