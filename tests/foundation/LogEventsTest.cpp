#include "foundation/LogEvents.h"

#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "support/ChildProcess.h"
#include "support/TempHome.h"

#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <map>
#include <regex>
#include <set>

namespace rolvane::test {
namespace {

namespace fs = std::filesystem;

// The first argument of each CXLog in a source, its pieces joined and unescaped; "?" for one that is no literal.
std::vector<std::string> formatsOf(const std::string& source) {
    static const std::string kCall = "CXLog(";
    std::vector<std::string> formats;
    for (size_t at = 0; (at = source.find(kCall, at)) != std::string::npos;) {
        const bool isAnother =
            at > 0 && (std::isalnum(static_cast<unsigned char>(source[at - 1])) || source[at - 1] == '_');
        at += kCall.size();
        if (isAnother) continue;
        std::string format;
        bool literal = false;
        for (size_t i = at; i < source.size();) {
            if (std::isspace(static_cast<unsigned char>(source[i]))) {
                ++i;
            } else if (source[i] == '"') {
                literal = true;
                for (++i; source[i] != '"'; ++i) format += source[i] == '\\' ? source[++i] : source[i];
                ++i;
            } else {
                break;
            }
        }
        formats.push_back(literal ? format : "?");
    }
    return formats;
}

TEST(LogEvents, EachLineThatIsLoggedHasAKind) {
    size_t lines = 0;
    for (const char* room : {"/src", "/apps", "/server"})
        for (const auto& each : fs::recursive_directory_iterator(ROLVANE_SOURCE_DIR + std::string(room))) {
            const std::string name = each.path().filename().string();
            if (each.path().extension() != ".cpp" || name.starts_with("Log.")) continue;
            for (const std::string& format : formatsOf(readFile(each.path()))) {
                EXPECT_TRUE(isKnownFormat(format)) << each.path() << ": \"" << format << "\" is not in LogEvents.cpp";
                ++lines;
            }
        }
    EXPECT_GT(lines, 60U);
    EXPECT_FALSE(isKnownFormat("The tree of %@ %@."));
}

// By the program that shows it: it reads the catalog, and finds each identifier once.
TEST(LogEvents, EachKindHasATextInTheJournalsCatalog) {
    const TempDirectory root;
    fs::create_directories(root / "usr/lib/systemd/catalog");
    fs::create_directories(root / "var/lib/systemd/catalog");
    fs::copy_file(ROLVANE_SOURCE_DIR "/packaging/journal/rolvane.catalog",
                  root / "usr/lib/systemd/catalog/rolvane.catalog");
    ChildProcess update({"journalctl", "--root=" + root.path(), "--update-catalog"});
    ASSERT_TRUE(update.wait(60)->exitedWith(0)) << update.errors();
    ChildProcess list({"journalctl", "--root=" + root.path(), "--dump-catalog"});
    ASSERT_TRUE(list.wait(60)->exitedWith(0)) << list.errors();
    const std::string catalog = list.output();
    std::set<std::string> identifiers;
    for (const LogKind* kind : logKinds()) {
        EXPECT_TRUE(std::regex_match(kind->messageId, std::regex("[0-9a-f]{32}"))) << kind->name;
        EXPECT_TRUE(identifiers.insert(kind->messageId).second) << kind->name << " has another kind's identifier";
        EXPECT_THAT(catalog, testing::HasSubstr("-- " + std::string(kind->messageId) + "\n")) << kind->name;
    }
    size_t entries = 0;
    for (size_t at = 0; (at = catalog.find("Defined-By: Rolvane\n", at)) != std::string::npos; ++at) ++entries;
    EXPECT_EQ(entries, logKinds().size());
}

TEST(LogEvents, FailuresAreWholeForEverybodyAndOtherLinesAreNot) {
    const std::string told = "CX | CXDUpdateRecord | \"Zoe\" at https://dav.example.org/zoe";
    for (const char* format : {"Exception with applying change record: %@", "Change record: %@",
                               "Quitting due to an unhandled exception: %@", "Exception saving ACL: %@"}) {
        const LogEvent event = logEvent(format, {{told}});
        EXPECT_THAT(event.publicLine, testing::HasSubstr(told));
        EXPECT_EQ(event.publicLine, event.line);
    }
    const LogEvent event = logEvent("The access list of %@ could not be set: %@", {{told}, {told}});
    EXPECT_THAT(event.publicLine, testing::Not(testing::HasSubstr("Zoe")));
    EXPECT_THAT(event.publicLine, testing::Not(testing::HasSubstr("/zoe")));
}

TEST(LogEvents, AReasonIsClearedOfWhatNamesSomebody) {
    const TempHome home;
    const std::map<std::string, std::string> expected{
        {"", ""},
        {"The disk is full.", "The disk is full."},
        {"\"Zoe Miller\" cannot be read", "\"…\" cannot be read"},
        {"an end is missing: \"Zoe Miller", "an end is missing: \"…"},
        {"GET https://zoe:word@dav.example.org:8443/dav/zoe/People?x was answered with 404.",
         "GET https://dav.example.org:8443/… was answered with 404."},
        {"(https://dav.example.org)", "(https://dav.example.org/…)"},
        {"cannot read /srv/zoe/file: no such file", "cannot read /…: no such file"},
        {"cannot write " + home.path() + "/data/contacts.db, as the disk is full",
         "cannot write ~/data/contacts.db, as the disk is full"},
        {"written to zoe@example.org.", "written to …."},
        {"call +49 170 1234 or 0301234567 now", "call … … … or … now"},
        {"It took 4096 bytes at 2026-11-23T07:00:00Z", "It took 4096 bytes at 2026-11-23T07:00:00Z"},
        {"9A6BE08A-FE87-42AE-A831-E29874242C0E:CXPerson", "9A6BE08A-FE87-42AE-A831-E29874242C0E:CXPerson"},
    };
    for (const auto& [reason, shown] : expected) EXPECT_EQ(withoutNames(reason), shown);
}

} // namespace
} // namespace rolvane::test
