#include "Neighbour.h"
#include "TerminalSession.h"

#include "foundation/PropertyList.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sqlite3.h>
#include <sys/stat.h>

namespace rolvane::test {
namespace {

namespace fs = std::filesystem;

void writeAs(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Alice, who has published two people to bob.
struct BackedUp : testing::Test {
    CommandWorld world;
    Neighbour bob{world, "bob"};
    const std::string file = world.home / "contacts.rolvane";
    BackedUp() {
        world.bus();
        world.makeAccount();
        world.add("Ada", {"--note", "sails"});
        world.add("Cleo");
        world.group("Family", {"Ada"});
        world.done({"defaults", "write", "CXDThreadCountKey", "2", "--type", "int"});
    }
    void publish() {
        world.done({"publish"});
        world.done({"share", "bob", "--write"});
        bob.done({"subscribe", "alice"});
    }
    static std::set<std::string> namesIn(const nlohmann::json& people) {
        std::set<std::string> names;
        for (const auto& person : people) names.insert(person["name"]);
        return names;
    }
    template <class Who>
    static std::set<std::string> names(Who& who) {
        return namesIn(who.json({"list"}));
    }
};

TEST_F(BackedUp, ANewComputerGoesOnWhereTheOldOneWas) {
    publish();
    world.done({"daemon", "stop"});
    world.done({"edit", "Ada", "--note", "not sent yet"});
    const auto tree = world.tree();
    world.done({"backup", file});
    struct stat is {};
    ASSERT_EQ(::stat(file.c_str(), &is), 0);
    EXPECT_EQ(is.st_mode & 0777U, 0600U);

    Neighbour computer(world, "alice", Neighbour::NothingYet());
    const nlohmann::json restored = computer.json({"restore", file});
    EXPECT_EQ(restored["people"], 2);
    EXPECT_EQ(restored["account"], "alice");
    EXPECT_TRUE(restored["kept"].is_null()) << "nothing was there";
    EXPECT_EQ(names(computer), (std::set<std::string>{"Ada", "Cleo"}));
    EXPECT_EQ(computer.json({"defaults", "read", "CXDThreadCountKey"}), 2);
    EXPECT_EQ(computer.json({"account", "show"})["endpoint"], world.store().endpointTemplate());
    const Ran given = computer.rolvane({"account", "set", "--ask-password"}, std::string(UserWorld::kPassword) + "\n");
    ASSERT_EQ(given.status, kDone) << given;
    computer.done({"sync"});
    EXPECT_EQ(world.tree(), tree) << "nothing was published twice, and nothing has left";
    bob.done({"sync"});
    EXPECT_EQ(bob.json({"show", "Ada"})["properties"]["Note"], "not sent yet");
    bob.done({"edit", "Cleo", "--note", "from bob"});
    bob.done({"sync"});
    computer.done({"sync"});
    EXPECT_EQ(computer.json({"show", "Cleo"})["properties"]["Note"], "from bob");
    EXPECT_EQ(names(bob), (std::set<std::string>{"Ada", "Cleo"}));
}

TEST_F(BackedUp, TheAuthorityOfTheStoreComesAlong) {
    const std::string copy = world.home / "elsewhere.pem";
    // A private key that stands in the same file goes nowhere.
    const std::string key = "-----BEGIN PRIVATE KEY-----\nc2VjcmV0\n-----END PRIVATE KEY-----\n";
    writeAs(copy, key + contentsOf(world.store().caFile()));
    world.done({"account", "set", "--ca-file", copy});
    world.done({"backup", file});
    EXPECT_EQ(contentsOf(file).find("PRIVATE KEY"), std::string::npos);
    fs::remove(copy);
    Neighbour computer(world, "alice", Neighbour::NothingYet());
    computer.done({"restore", file});
    const std::string authority = computer.json({"account", "show"})["caFile"];
    EXPECT_TRUE(authority.starts_with(computer.homePath())) << authority;
    EXPECT_EQ(contentsOf(authority), contentsOf(world.store().caFile()));
}

TEST_F(BackedUp, NoPasswordIsInIt) {
    world.done({"store", "start"});
    EXPECT_EQ(world.rolvane({"store", "user", "add", "carl"}, "another private word\n").status, kDone);
    world.done({"books", "on"});
    const std::string device = world.json({"books", "device", "add", "laptop"})["password"];
    publish();
    world.done({"backup", file});
    const std::string bytes = contentsOf(file);
    ASSERT_NE(bytes.find("sails"), std::string::npos) << "the contacts are in it as they are";
    for (const std::string& secret : {std::string(UserWorld::kPassword), std::string("another private word"), device})
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    world.done({"books", "off"});
    world.done({"store", "stop", "--now"});
}

TEST_F(BackedUp, NothingIsReplacedWithoutAQuestionAndItIsKept) {
    world.done({"backup", file});
    world.done({"delete", "Ada", "--yes"});
    world.add("Dora");
    const std::string question = "Replace 2 people, 1 group and the account of alice by the backup";
    for (const char* input : {"", "y\n"}) {
        const Ran ran = world.rolvane({"restore", file}, input);
        EXPECT_TRUE(saysOnce(ran, kNotAllowed, question)) << ran;
        EXPECT_NE(ran.errors.find("--yes"), std::string::npos) << ran;
    }
    TerminalSession refused(quotedForShell(UserWorld::rolvaneProgram()) + " restore " + file, world.home.environment());
    EXPECT_TRUE(refused.answer("[y/N] ", "n"));
    EXPECT_EQ(refused.end(), kNotAllowed);
    EXPECT_EQ(names(world), (std::set<std::string>{"Cleo", "Dora"}));
    const std::string kept = world.json({"restore", file, "--yes"})["kept"];
    EXPECT_EQ(names(world), (std::set<std::string>{"Ada", "Cleo"}));
    EXPECT_EQ(world.rolvane({"account", "test"}).status, kDone) << "the password's file was left where it is";
    world.done({"restore", kept, "--yes"});
    EXPECT_EQ(names(world), (std::set<std::string>{"Cleo", "Dora"}));
}

TEST_F(BackedUp, AnotherFileIsNotOverwrittenUnasked) {
    writeAs(file, "a diary");
    const Ran ran = world.rolvane({"backup", file});
    EXPECT_TRUE(saysOnce(ran, kNotAllowed, "Replace the file")) << ran;
    EXPECT_EQ(contentsOf(file), "a diary");
    world.done({"backup", "--yes", file});
    EXPECT_EQ(world.json({"restore", "--dry-run", file})["people"], 2);
    EXPECT_EQ(world.rolvane({"backup", world.home.path()}).status, kWrongLine) << "a directory is no file";
    EXPECT_EQ(world.rolvane({"backup", world.home / "nowhere/x"}).status, kFailure);
}

TEST_F(BackedUp, ATrialChangesNothing) {
    world.done({"backup", file});
    Neighbour computer(world, "alice", Neighbour::NothingYet());
    const auto told = computer.json({"restore", "--dry-run", file});
    EXPECT_EQ(told["people"], 2);
    EXPECT_EQ(told["groups"], 1);
    EXPECT_TRUE(told["replaces"].is_null());
    EXPECT_FALSE(fs::exists(computer.databasePath()));
    EXPECT_EQ(world.json({"restore", "--dry-run", file})["replaces"], "2 people, 1 group and the account of alice");
}

TEST_F(BackedUp, ADamagedDatabaseIsReplacedAndItsFilesAreKept) {
    world.done({"backup", file});
    const std::string path = world.home / "data/rolvane/contacts.db";
    for (const char* log : {"-wal", "-shm"}) fs::remove(path + log);
    const std::string damaged = std::string(4096, 'x');
    writeAs(path, damaged);
    EXPECT_EQ(world.rolvane({"backup", world.home / "second.rolvane"}).status, kFailure);
    EXPECT_FALSE(fs::exists(world.home / "second.rolvane"));
    EXPECT_TRUE(saysOnce(world.rolvane({"restore", file}), kNotAllowed, "a contact database that cannot be read"));
    const std::string kept = world.json({"restore", file, "--yes"})["kept"];
    EXPECT_EQ(contentsOf(kept + "/contacts.db"), damaged);
    EXPECT_EQ(names(world), (std::set<std::string>{"Ada", "Cleo"}));
}

TEST_F(BackedUp, ADatabaseThatIsGoneComesBack) {
    publish();
    world.done({"daemon", "stop"});
    const auto tree = world.tree();
    world.done({"backup", file});
    for (const char* of : {"", "-wal", "-shm"}) fs::remove(world.home / "data/rolvane/contacts.db" + of);
    EXPECT_EQ(world.rolvane({"backup", world.home / "second.rolvane"}).status, kFailure);
    world.done({"restore", "--yes", file});
    world.done({"sync"});
    EXPECT_EQ(world.tree(), tree);
    bob.done({"sync"});
    EXPECT_EQ(names(bob), (std::set<std::string>{"Ada", "Cleo"}));
}

// While somebody has the former database open, its log stays beside the path. It must not be taken for the new file's.
TEST_F(BackedUp, TheLogOfTheFormerDatabaseIsNotAppliedToTheRestoredOne) {
    world.done({"backup", file});
    const std::string path = world.home / "data/rolvane/contacts.db";
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM records", nullptr, nullptr, nullptr), SQLITE_OK);
    world.add("Dora");
    ASSERT_GT(fs::file_size(path + "-wal"), 0U);
    world.done({"restore", "--yes", file});
    EXPECT_EQ(names(world), (std::set<std::string>{"Ada", "Cleo"}));
    sqlite3_close(other);
    EXPECT_EQ(names(world), (std::set<std::string>{"Ada", "Cleo"}));
}

TEST_F(BackedUp, TheDaemonOfTheFormerDatabaseEndsAndThatOfTheRestoredOneRuns) {
    publish();
    world.done({"backup", file});
    const auto before = world.daemon();
    ASSERT_TRUE(before);
    world.done({"delete", "Cleo", "--yes"});
    world.done({"sync"});
    world.done({"restore", "--yes", file});
    const auto after = world.daemon();
    ASSERT_TRUE(after);
    EXPECT_NE(*before, *after);
    world.done({"sync"});
    EXPECT_EQ(names(world).count("Ada"), 1U);
}

TEST_F(BackedUp, WhatPublishersHaveWithdrawnComesAlong) {
    publish();
    world.done({"unshare", "bob"});
    bob.rolvane({"sync"});
    ASSERT_EQ(bob.json({"withdrawn", "list"}).size(), 1U);
    bob.done({"backup", file});
    Neighbour computer(world, "bob", Neighbour::NothingYet());
    computer.done({"restore", file});
    const auto listed = computer.json({"withdrawn", "list"});
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0]["user"], "alice");
    computer.done({"withdrawn", "import", "alice"});
    EXPECT_EQ(names(computer), (std::set<std::string>{"Ada", "Cleo"}));
}

// -- files that are not what was written

struct DamagedBackup : BackedUp {
    std::string good;
    Neighbour computer{world, "alice", Neighbour::NothingYet()};
    DamagedBackup() {
        world.done({"backup", file});
        good = contentsOf(file);
    }
    void expectRefused(const std::string& bytes, const std::string& part, const std::string& how) {
        writeAs(file, bytes);
        const Ran ran = computer.rolvane({"restore", file});
        EXPECT_TRUE(saysOnce(ran, kFailure, part)) << how << "\n" << ran;
        EXPECT_FALSE(fs::exists(computer.databasePath())) << how;
        EXPECT_FALSE(fs::exists(computer.homePath() + "/config/rolvane/account.plist")) << how;
    }
    // The place of a member's first byte.
    size_t contentOf(const std::string& member) const {
        for (size_t at = 0; at + 512 <= good.size(); at += 512)
            if (good.compare(at, member.size() + 1, member + '\0') == 0 && good.compare(at + 257, 5, "ustar") == 0)
                return at + 512;
        ADD_FAILURE() << "no member " << member;
        return 512;
    }
    // A member's header with another text at a place, and a checksum that fits.
    static std::string header(std::string of, size_t at, const std::string& text) {
        of.replace(at, text.size(), text);
        of.replace(148, 8, 8, ' ');
        unsigned sum = 0;
        for (const char c : of.substr(0, 512)) sum += static_cast<unsigned char>(c);
        std::array<char, 8> octal{};
        std::snprintf(octal.data(), octal.size(), "%06o", sum);
        of.replace(148, 8, std::string(octal.data(), 6) + std::string("\0 ", 2));
        return of;
    }
};

TEST_F(DamagedBackup, IsRefusedWhereverItIsCutOff) {
    expectRefused("", "is no backup", "empty");
    for (size_t part = 1; part < 8; ++part) {
        const size_t length = good.size() * part / 8;
        expectRefused(good.substr(0, length), "is not whole", "cut off at " + std::to_string(length));
    }
    expectRefused(good.substr(0, contentOf("backup.plist") - 512) + std::string(1024, '\0'), "no list of its files",
                  "without its list");
}

TEST_F(DamagedBackup, IsRefusedWhateverByteHasChanged) {
    for (const char* member : {"contacts.db", "preferences.db", "account.plist", "authority.pem"})
        for (const size_t place : {0, 1, 99}) {
            std::string bytes = good;
            bytes[contentOf(member) + place] = static_cast<char>(bytes[contentOf(member) + place] ^ 1);
            expectRefused(bytes, "is damaged: \"" + std::string(member) + "\"", member);
        }
    std::string bytes = good;
    bytes[contentOf("contacts.db") - 512 + 124] = '7'; // the size
    expectRefused(bytes, "is damaged", "a header");
}

TEST_F(DamagedBackup, IsRefusedWithNamesOfOtherPlaces) {
    const size_t at = contentOf("account.plist") - 512;
    const auto renamed = [&](const std::string& name) {
        return good.substr(0, at) + header(good.substr(at), 0, name + std::string(20, '\0'));
    };
    for (const char* name : {"../account.plist", "/etc/passwd", "other.plist", "withdrawn/../x"})
        EXPECT_NO_FATAL_FAILURE(expectRefused(renamed(name), "contacts.rolvane", name));
    expectRefused(renamed("preferences.db"), "twice", "one name twice");
    expectRefused(good.substr(0, at) + header(good.substr(at), 156, "2"), "no plain file", "a link");
    expectRefused(good.substr(0, at) + header(good.substr(at), 345, "/etc"), "no plain file", "a prefix");
}

TEST_F(DamagedBackup, IsRefusedWhenItIsOfALaterVersionOrNoneAtAll) {
    const size_t at = contentOf("backup.plist");
    std::string later = good;
    const size_t format = later.find("<key>Format</key>\n\t<integer>1<", at);
    ASSERT_NE(format, std::string::npos) << good.substr(at);
    later[later.find("1<", format)] = '9';
    expectRefused(later, "later version", "format 9");
    expectRefused(std::string(2000, 'a'), "is no backup", "a text");
    fs::remove(file);
    EXPECT_TRUE(saysOnce(computer.rolvane({"restore", file}), kFailure, "No such file"));
    EXPECT_TRUE(saysOnce(computer.rolvane({"restore", world.home.path()}), kFailure, "no plain file"));
}

TEST_F(DamagedBackup, TarReadsIt) {
    const Ran listed = world.run({"tar", "-tf", file});
    EXPECT_EQ(listed.status, 0) << listed;
    EXPECT_EQ(listed.output, "preferences.db\ncontacts.db\naccount.plist\nauthority.pem\nbackup.plist\n");
    const Ran compared = world.run({"sh", "-c",
                                    "cd " + world.home.path() + " && tar -xf " + file +
                                        " contacts.db && sqlite3 contacts.db 'PRAGMA integrity_check'"});
    EXPECT_EQ(compared.output, "ok\n") << compared;
}

// -- the pages

// The commands of a page, with the computer that each is for ("" where there is one).
std::vector<std::pair<std::string, std::string>> commandsOf(const std::string& page) {
    std::vector<std::pair<std::string, std::string>> commands;
    const std::string text = contentsOf(ROLVANE_SOURCE_DIR "/docs/" + page);
    const std::regex prompt("(^|\n)    ([a-z]*)\\$ ([^\n]*)");
    for (std::sregex_iterator i(text.begin(), text.end(), prompt), end; i != end; ++i)
        commands.emplace_back((*i)[2], (*i)[3]);
    EXPECT_GT(commands.size(), 3U) << page;
    return commands;
}

// Runs the commands of a page. Of the service manager's and the packages', which are not here, only this is looked at:
// that each unit is one of ours, and that each package is one that we make.
struct Page : BackedUp {
    Neighbour computer{world, "alice", Neighbour::NothingYet()};
    void run(const std::string& page) {
        for (const auto& [where, command] : commandsOf(page)) {
            if (command.starts_with("systemctl --user ")) {
                expectUnits(command);
            } else if (command.starts_with("sudo apt ")) {
                expectPackages(command);
            } else {
                const Ran ran = where == "new" ? shell(computer.homePath(), computer.environment(), command)
                                               : shell(world.home.path(), world.home.environment(), command);
                EXPECT_EQ(ran.status, 0) << page << ": " << where << "$ " << command << "\n" << ran;
            }
            if (where == "old" && fs::exists(file))
                fs::copy_file(file, computer.homePath() + "/contacts.rolvane", fs::copy_options::overwrite_existing);
        }
    }
    // In a home as people have it, with rolvane on the path.
    static Ran shell(const std::string& home, std::vector<std::string> environment, const std::string& command) {
        environment.push_back("PATH=" + fs::path(UserWorld::rolvaneProgram()).parent_path().string() +
                              ":/usr/bin:/bin:/usr/sbin:/sbin");
        std::string line = std::regex_replace(command, std::regex("~/\\.local/share/"), "\"$XDG_DATA_HOME\"/");
        line = std::regex_replace(line, std::regex("~/\\.local/state/"), "\"$XDG_STATE_HOME\"/");
        line = std::regex_replace(line, std::regex("~/\\.config/"), "\"$XDG_CONFIG_HOME\"/");
        line = std::regex_replace(line, std::regex("~/\\.cache/"), "\"$XDG_CACHE_HOME\"/");
        ChildProcess child({.arguments = {"sh", "-c", "cd " + quotedForShell(home) + " && " + line},
                            .environment = std::move(environment),
                            .input = std::string(UserWorld::kPassword) + "\n"});
        const auto ending = child.wait(120);
        if (!ending) child.kill();
        return {!ending ? -1 : ending->signal ? 128 + ending->signal : ending->status, child.output(), child.errors()};
    }
    static void expectUnits(const std::string& command) {
        const std::regex unit("[A-Za-z-]+\\.(socket|service|timer)");
        size_t units = 0;
        for (std::sregex_iterator i(command.begin(), command.end(), unit), end; i != end; ++i, ++units)
            EXPECT_TRUE(fs::exists(ROLVANE_SOURCE_DIR "/packaging/systemd/" + i->str()) ||
                        fs::exists(ROLVANE_SOURCE_DIR "/packaging/systemd/" + i->str() + ".in"))
                << command;
        EXPECT_EQ(units, 3U) << command;
    }
    static void expectPackages(const std::string& command) {
        EXPECT_TRUE(std::regex_match(command,
                                     std::regex("sudo apt (install|purge)( --allow-downgrades)?"
                                                "( (\\./(former/)?rolvane_\\*\\.deb|rolvane|libapache2-mod-davacl))+")))
            << command;
    }
};

TEST_F(Page, OnMovingDoesWhatItSays) {
    publish();
    const auto tree = world.tree();
    run("moving.md");
    EXPECT_EQ(names(computer), (std::set<std::string>{"Ada", "Cleo"}));
    EXPECT_FALSE(world.daemon()) << "the old computer rests";
    EXPECT_EQ(world.tree(), tree);
    computer.done({"edit", "Ada", "--note", "from the new computer"});
    computer.done({"sync"});
    bob.done({"sync"});
    EXPECT_EQ(bob.json({"show", "Ada"})["properties"]["Note"], "from the new computer");
}

TEST_F(Page, OnBackingUpDoesWhatItSays) {
    publish();
    run("backing-up.md");
    EXPECT_EQ(names(world), (std::set<std::string>{"Ada", "Cleo"}));
    EXPECT_TRUE(fs::exists(world.home / "data/rolvane/replaced"));
}

TEST_F(Page, OnUpgradingDoesWhatItSays) {
    publish();
    run("upgrading.md");
    EXPECT_EQ(names(world), (std::set<std::string>{"Ada", "Cleo"}));
    world.done({"sync"});
}

TEST_F(Page, OnRemovingDoesWhatItSays) {
    publish();
    run("removing.md");
    EXPECT_TRUE(world.tree().empty());
    for (const char* directory : {"data", "state", "config", "cache"})
        EXPECT_FALSE(fs::exists(world.home / directory + "/rolvane")) << directory;
}

} // namespace
} // namespace rolvane::test
