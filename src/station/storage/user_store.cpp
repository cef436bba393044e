/*
 * Keeps the station's users in the users table through a connection pool. Each method takes its
 * own connection from the pool, runs one or two parameterized statements and turns the rows into
 * User values with userOf. userOf reads columns by position, so kColumns and userOf must change
 * together. A failure of the pool or of a query comes back as an error. Outcomes the caller acts
 * on, such as a name already taken or a user already disabled, come back as plain values.
 */
#include "station/storage/user_store.hpp"

namespace kelpo::station {
namespace {

// userOf reads these by position, from index 0 (name) to index 4 (disabled_at), so adding or
// reordering a column here means changing those indexes too.
constexpr const char* kColumns = "name, role, secret_hash, created_at, disabled_at";

User userOf(const sql::Row& r) {
    User u;
    u.name = r.text(0);
    // The table's CHECK admits only the role names; a row that still holds another gets the
    // least right rather than none (reading it fails nothing).
    u.role = roleFromName(r.text(1)).value_or(UserRole::operatorRole);
    u.secretHash = r.text(2);
    u.createdAt = r.text(3);
    // A NULL disabled_at leaves the optional empty, and callers read that as an active user.
    if (!r.isNull(4)) u.disabledAt = r.text(4);
    return u;
}

}  // namespace

sys::Result<bool> UserStore::add(const User& u) {
    auto c = pool_.acquire();
    if (!c) return c.error();
    // disabled_at is not written, so a new user starts active whatever the passed User holds in
    // that field.
    auto inserted = (*c)->query("INSERT INTO users (name, role, secret_hash, created_at) VALUES ($1, $2, $3, $4)",
                                {u.name, std::string(roleName(u.role)), u.secretHash, u.createdAt});
    if (!inserted) {
        // A unique violation means the name exists, held by an active or a disabled user, and is
        // reported as false rather than as an error.
        if (inserted.error().code == sql::kUniqueViolation) return false;
        return inserted.error();
    }
    return true;
}

sys::Result<std::vector<User>> UserStore::list() {
    auto c = pool_.acquire();
    if (!c) return c.error();
    auto rows = (*c)->query(std::string("SELECT ") + kColumns + " FROM users ORDER BY name", {});
    if (!rows) return rows.error();
    std::vector<User> out;
    out.reserve(rows->size());
    for (const sql::Row& r : rows.value()) out.push_back(userOf(r));
    return out;
}

sys::Result<std::optional<User>> UserStore::find(const std::string& name) {
    auto c = pool_.acquire();
    if (!c) return c.error();
    auto rows = (*c)->query(std::string("SELECT ") + kColumns + " FROM users WHERE name = $1", {name});
    if (!rows) return rows.error();
    // No row is a successful empty answer, not an error; the name is matched exactly.
    if (rows->empty()) return std::optional<User>();
    return std::optional<User>(userOf(rows->front()));
}

sys::Result<UserStore::Disabled> UserStore::disable(const std::string& name, const std::string& at) {
    auto c = pool_.acquire();
    if (!c) return c.error();
    // The IS NULL condition makes a second disable change nothing, so the first disabled_at stays;
    // RETURNING yields a row only when this call set it.
    auto rows = (*c)->query("UPDATE users SET disabled_at = $2 WHERE name = $1 AND disabled_at IS NULL RETURNING name",
                            {name, at});
    if (!rows) return rows.error();
    if (!rows->empty()) return Disabled::now;
    // No row updated means either no such user or one disabled already; a second lookup on the
    // same connection tells the two apart.
    auto found = (*c)->query("SELECT name FROM users WHERE name = $1", {name});
    if (!found) return found.error();
    return found->empty() ? Disabled::noSuchUser : Disabled::already;
}

}  // namespace kelpo::station
