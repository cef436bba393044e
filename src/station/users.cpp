/*
 * Implements the user subcommand. userCommand parses the words after "user" into a verb with its
 * name and role. When no database setting is given and the data directory exists, it switches to
 * that directory's owner. It then opens a store with one connection and hands it to addUser,
 * listUsers or disableUser. Each of these prints a line to standard output on success or a message
 * to standard error through fail, and returns the exit status. Changes that take effect are noted
 * in the audit trail with the system user as actor; a failed audit note is reported but leaves the
 * status unchanged.
 */
#include "station/users.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>

#include "station/admin.hpp"
#include "station/domain/time_text.hpp"
#include "station/storage/user_store.hpp"
#include "station/supervisor.hpp"

namespace kelpo::station {
namespace {

constexpr const char* kUsage =
    "usage: kelpo-station user add --name NAME --role ROLE   (the PIN or passphrase on standard input)\n"
    "       kelpo-station user list\n"
    "       kelpo-station user disable NAME\n"
    "roles: operator, technician, supervisor, engineer, admin\n";

// Status 2 marks a usage error, kept apart from 1 for a failure of the command itself.
int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "kelpo-station user: %s\n", why.c_str());
    return 1;
}

// Who ran the command, as the audit trail names them: the system user.
std::string commandActor() {
    const passwd* pw = ::getpwuid(::geteuid());
    // getpwuid returns null when the effective uid has no passwd entry; the numeric uid is named
    // instead, for example "command line (1001)".
    return std::string("command line (") + (pw != nullptr ? pw->pw_name : std::to_string(::geteuid()).c_str()) + ")";
}

void note(Store& store, const web::Clock& clock, const std::string& action, const std::string& name,
          const std::string& detail) {
    const Micros now = clock.nowMicros();
    // The record id is passed as 0 and the last field as empty. The change itself is already
    // stored, so a failure here is only reported.
    if (auto st = store.audit().add({0, formatMillis(now), now, commandActor(), action, name, detail, ""}); !st) {
        std::fprintf(stderr, "kelpo-station user: the audit trail could not note it: %s\n", st.error().message.c_str());
    }
}

int addUser(Store& store, const std::string& name, const std::string& roleText, const web::Clock& clock) {
    // Role and name are checked before the secret is read, so a bad argument never prompts.
    const auto role = roleFromName(roleText);
    if (!role) return fail("no role \"" + roleText + "\": operator, technician, supervisor, engineer or admin");
    if (!validUserName(name)) return fail(std::string(kUserNameRule));
    SecretLine secret;
    readSecretLine(("PIN or passphrase of " + name).c_str(), secret);
    // Nothing at all came on standard input; an empty typed line fails validSecret instead.
    if (!secret.read && secret.text.empty()) return fail("type the PIN or passphrase on standard input");
    if (!validSecret(secret.text)) return fail(std::string(kSecretRule));
    auto hash = hashPassphrase(secret.text);
    if (!hash) return fail(hash.error().message);
    // disabledAt is left empty, and the store writes no disabled_at on insert either.
    User user{name, *role, hash.value(), formatMillis(clock.nowMicros()), std::nullopt};
    auto added = store.users().add(user);
    if (!added) return fail("cannot store the user: " + added.error().message);
    // A false from add means the name is held, by an active or a disabled user.
    if (!added.value()) return fail("a user named " + name + " exists already (names are never reused)");
    // The detail records the role as given on the command line, which roleFromName has already
    // accepted.
    note(store, clock, "user-added", name, "{\"role\":\"" + roleText + "\"}");
    std::printf("added %s (%s)\n", name.c_str(), roleText.c_str());
    return 0;
}

int listUsers(Store& store) {
    auto users = store.users().list();
    if (!users) return fail("cannot read the users: " + users.error().message);
    for (const User& u : users.value()) {
        // One tab-separated line per user, in the store's name order: name, role, "disabled" with
        // its time or "active", then the creation time.
        std::printf("%s\t%s\t%s\t%s\n", u.name.c_str(), std::string(roleName(u.role)).c_str(),
                    u.disabledAt ? ("disabled " + *u.disabledAt).c_str() : "active", u.createdAt.c_str());
    }
    return 0;
}

int disableUser(Store& store, const std::string& name, const web::Clock& clock) {
    auto done = store.users().disable(name, formatMillis(clock.nowMicros()));
    if (!done) return fail("cannot disable the user: " + done.error().message);
    switch (done.value()) {
        case UserStore::Disabled::now:
            // Only a disable that took effect is audited; a user who was already disabled gets
            // status 0 and no note.
            note(store, clock, "user-disabled", name, "{}");
            std::printf("disabled %s\n", name.c_str());
            return 0;
        case UserStore::Disabled::already:
            std::printf("%s was disabled already\n", name.c_str());
            return 0;
        case UserStore::Disabled::noSuchUser:
            break;
    }
    // Reached for noSuchUser, the only outcome that fails.
    return fail("no user named " + name);
}

}  // namespace

bool validUserName(std::string_view name) {
    // Only ASCII letters, digits and '.', '_' and '-' pass, and any byte of 0x80 or more fails.
    // For example, "anna.k" passes and "anna k" fails on the space.
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool validSecret(std::string_view secret) {
    // Length is counted in bytes, so a multi-byte UTF-8 character counts more than once toward the
    // range of 4 to kMaxSecret.
    if (secret.size() < 4 || secret.size() > kMaxSecret) return false;
    for (const char c : secret) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes below 0x20 and 0x7f are refused; bytes of 0x80 or more pass, so UTF-8 text is
        // allowed.
        if (u < 0x20 || u == 0x7f) return false;
    }
    return true;
}

int userCommand(const Settings& settings, const std::vector<std::string>& args, const web::Clock& clock) {
    std::string name;
    std::string role;
    if (args.empty()) return usage();
    const std::string& verb = args[0];
    if (verb == "add") {
        // Options come in pairs after the verb. A repeated option keeps its last value ("--name a
        // --name b" gives b), and a final option without a value is a usage error.
        for (std::size_t i = 1; i < args.size(); i += 2) {
            if (i + 1 >= args.size()) return usage();
            if (args[i] == "--name") {
                name = args[i + 1];
            } else if (args[i] == "--role") {
                role = args[i + 1];
            } else {
                return usage();
            }
        }
        // Both options are required, in either order.
        if (name.empty() || role.empty()) return usage();
    } else if (verb == "list") {
        if (args.size() != 1) return usage();
    } else if (verb == "disable") {
        if (args.size() != 2) return usage();
        name = args[1];
    } else {
        return usage();
    }
    // runAsOwnerOf is called only when no database is set and dataDir exists; a missing directory
    // skips the switch.
    if (!settings.database && ::access(settings.dataDir.c_str(), F_OK) == 0) {
        if (auto st = runAsOwnerOf(settings.dataDir, "user"); !st) return fail(st.error().message);
    }
    // One connection: the command does one thing at a time.
    auto store = openStore(settings, clock, 1);
    if (!store) return fail(store.error().message);
    if (verb == "add") return addUser(*store.value(), name, role, clock);
    if (verb == "list") return listUsers(*store.value());
    // Any verb that reaches here other than add or list is disable, since the parse above admits
    // no other.
    return disableUser(*store.value(), name, clock);
}

}  // namespace kelpo::station
