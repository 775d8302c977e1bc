/*
 * Checks a store that keeps a web service's answers as files, one folder for each host and one
 * file for each path, and gives them back while they are fresh. The fixture's clock is its `now`
 * member, so a test ages an answer by moving `now` and never sleeps, and service() stands for the
 * network and counts in `asked` how often it was really called. Tests go through keep() and kept()
 * when they look at one half, and through get() when they look at how the two are joined. The last
 * ones build stores of their own, to check the folders, file modes and file names.
 */
#include "net/kept_answers.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

#include <filesystem>
#include <set>

namespace {

using namespace std::chrono_literals;
using net::http_response;
using net::kept_answers;
using net::wall_time;

constexpr const char* states_path = "/api/v2/admin/location/states";
constexpr const char* host = "127.0.0.1:4443";

// Members are initialised from the top down, so `scratch` has to stay above `folder`, and `folder`
// and `now` above `answers`. The jabtrack folder is only named here: whoever writes the first
// answer must make it.
struct kept_test : testing::Test {
    test_support::temp_dir scratch;
    std::string folder = scratch.dir.path().toStdString() + "/jabtrack";
    wall_time now = wall_time(std::chrono::milliseconds(1'900'000'000'000));
    kept_answers answers{folder, host, [this] { return now; }};
    int asked = 0;

    // The body and status are copied into the closure, so it can be called after the arguments are
    // gone. It also holds `this`, to count in the fixture's own `asked`.
    std::function<http_response()> service(std::string body, long status = 200) {
        return [this, body, status] {
            ++asked;
            return http_response{status, "application/json", body, {}};
        };
    }
};

mode_t mode_of(const std::string& path) {
    // lstat looks at a link itself, not at what it points to. The struct is zeroed, so after a
    // failed call the mode reads as 0 and no leftover bits can pass for a real one.
    struct stat found {};
    EXPECT_EQ(::lstat(path.c_str(), &found), 0) << path;
    return found.st_mode & 0777;
}

TEST_F(kept_test, answer_is_kept_for_the_hours_its_ttl_gives_24_when_it_gives_none_and_7_days_at_most) {
    struct ttl_case {
        std::string name, body;
        std::chrono::minutes fresh_until;  // the age at which it is asked again
    };
    // A ttl is a number of hours and may have a fraction: 2.5 gives 150 minutes, and 1000 is cut
    // to 7 days, 168 hours. Text, a negative number and null count as no ttl at all, which gives
    // 24 hours.
    const std::vector<ttl_case> cases{
        {"24 hours", R"({"states":[],"ttl":24})", 24h},
        {"none given", R"({"states":[]})", 24h},
        {"a thousand hours", R"({"states":[],"ttl":1000})", 7 * 24h},
        {"two and a half", R"({"states":[],"ttl":2.5})", 150min},
        {"text", R"({"states":[],"ttl":"12"})", 24h},
        {"negative", R"({"states":[],"ttl":-3})", 24h},
        {"null", R"({"states":[],"ttl":null})", 24h},
    };
    for (const ttl_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Longer than the 168 hours an answer can last, so nothing kept by the case before is
        // still fresh.
        now += 1000h;
        const wall_time fetched = now;
        EXPECT_TRUE(answers.keep(states_path, {200, "application/json", c.body, {}}));
        // Both sides of the limit are tried: with 2.5 hours the answer is there at 149 minutes and
        // gone at exactly 150.
        now = fetched + c.fresh_until - 1min;
        const std::optional<http_response> kept = answers.kept(states_path);
        // ASSERT, not EXPECT, because the next lines read through the optional.
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->body, c.body);
        EXPECT_EQ(kept->status, 200);
        now = fetched + c.fresh_until;
        EXPECT_FALSE(answers.kept(states_path));
    }
}

TEST_F(kept_test, only_a_json_answer_of_status_200_that_may_be_kept_is_kept) {
    // The two error answers carry a body that would be kept with status 200, as the "none given"
    // case above shows, so it is the status that turns them away.
    const std::vector<std::pair<std::string, http_response>> cases{
        {"ttl of 0", {200, "application/json", R"({"states":[],"ttl":0})", {}}},
        {"not JSON", {200, "text/html", "<html>Forbidden</html>", {}}},
        {"a list, not an object", {200, "application/json", "[1,2]", {}}},
        {"refused", {403, "application/json", R"({"states":[]})", {}}},
        {"server error", {500, "application/json", R"({"states":[]})", {}}},
    };
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(answers.keep(states_path, answer));
        EXPECT_FALSE(answers.kept(states_path));
        // Refusing to give the answer back is not enough: nothing may be left on the disk either.
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(answers.file_for(states_path))));
    }
}

TEST_F(kept_test, second_start_asks_nothing) {
    const std::string body = R"({"states":[{"state_id":9,"state_name":"Delhi"}],"ttl":24})";
    const kept_answers::answer first = answers.get(states_path, service(body));
    EXPECT_FALSE(first.kept);
    EXPECT_EQ(first.response.body, body);
    EXPECT_EQ(asked, 1);

    now += 1h;
    // A second store on the same folder and host shares no memory with the first, so what it gives
    // back must come from the file. One hour is well within the ttl of 24.
    const kept_answers restarted(folder, host, [this] { return now; });
    // Were the service asked after all, the body would be {} and `asked` would be 2.
    const kept_answers::answer again = restarted.get(states_path, service("{}"));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(again.kept);
    EXPECT_EQ(again.response.status, 200);
    EXPECT_EQ(again.response.content_type, "application/json");
    EXPECT_EQ(again.response.body, body);
}

TEST_F(kept_test, ask_again_asks_once_and_keeps_the_new_answer) {
    answers.get(states_path, service(R"({"states":[{"state_id":9,"state_name":"Delhi"}]})"));
    const std::string renamed = R"({"states":[{"state_id":9,"state_name":"NCT of Delhi"}]})";
    // The first answer is still fresh, as the clock has not moved; it is the third argument, true,
    // that makes get() ask all the same.
    const kept_answers::answer asked_again = answers.get(states_path, service(renamed), true);
    EXPECT_FALSE(asked_again.kept);
    EXPECT_EQ(asked_again.response.body, renamed);
    EXPECT_EQ(asked, 2);
    // The renamed body must have replaced the first in the file, or this would give back the older
    // one.
    EXPECT_EQ(answers.get(states_path, service("{}")).response.body, renamed);
    EXPECT_EQ(asked, 2);
}

TEST_F(kept_test, what_ask_throws_goes_through_and_keeps_nothing) {
    EXPECT_THROW(answers.get(states_path, []() -> http_response { throw net::timeout_error("slow"); }),
                 net::timeout_error);
    EXPECT_FALSE(answers.kept(states_path));
}

TEST_F(kept_test, kept_file_that_cant_be_read_is_asked_again) {
    const std::string body = R"({"states":[],"ttl":24})";
    // A kept file's header gives its time in milliseconds since 1970, so the cases below can write
    // headers that fit the fixture's clock.
    const std::string fetched =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    const std::string later = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>((now + 2h).time_since_epoch()).count());
    struct damage_case {
        std::string name, content;
        bool folder = false;
    };
    // In the case of a short body the header is whole and its time is right, so the fault can be
    // seen only in the body. A time two hours ahead is refused too: its age would be negative, and
    // it would stay fresh for too long.
    const std::vector<damage_case> cases{
        {"empty", ""},
        {"not ours", "hello\n"},
        {"cut in the header", "jabtrack kept answer 1\nfetched 19"},
        {"no time", "jabtrack kept answer 1\nfetched soon\ncontent-type application/json\n\n" + body},
        {"body cut short",
         "jabtrack kept answer 1\nfetched " + fetched + "\ncontent-type application/json\n\n{\"st"},
        {"fetched hours from now",
         "jabtrack kept answer 1\nfetched " + later + "\ncontent-type application/json\n\n" + body},
        {"a folder in its place", "", true},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = answers.file_for(states_path);
        // The file kept anew by the case before must go, and remove_all takes a folder as well.
        // The parent is made here because on the first pass nothing has been kept yet.
        std::filesystem::remove_all(file);
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        if (c.folder)
            std::filesystem::create_directory(file);
        else
            std::ofstream(file, std::ios::binary) << c.content;
        asked = 0;
        const kept_answers::answer got = answers.get(states_path, service(body));
        EXPECT_EQ(asked, 1);
        EXPECT_FALSE(got.kept);
        EXPECT_EQ(got.response.body, body);
        // A folder in the file's place may stay there, so for that case the test asks only that
        // the answer gets through.
        if (!c.folder) {  // and kept anew
            EXPECT_TRUE(answers.get(states_path, service(body)).kept);
            EXPECT_EQ(asked, 1);
        }
    }
}

TEST(kept_answers, folders_made_are_the_users_alone_and_files_too) {
    test_support::temp_dir scratch;
    // Neither "made" nor "cache" exists yet, so the loop below can check that parents made on the
    // way are private too, not just the last folder.
    const std::string cache_home = scratch.dir.path().toStdString() + "/made/cache";
    const std::string folder = net::default_cache_folder([&](const char* name) {
        return std::string(name) == "XDG_CACHE_HOME" ? std::optional(cache_home) : std::nullopt;
    });
    EXPECT_EQ(folder, cache_home + "/jabtrack");
    const kept_answers answers(folder, "cdn-api.example");
    ASSERT_TRUE(answers.keep(states_path, {200, "application/json", R"({"states":[]})", {}}));
    for (const std::string& made :
         {scratch.dir.path().toStdString() + "/made", cache_home, folder, folder + "/cdn-api.example"}) {
        SCOPED_TRACE(made);
        EXPECT_EQ(mode_of(made), 0700u);
    }
    // The leading slash is dropped, the others become dots, and ".answer" is added.
    EXPECT_EQ(answers.file_for(states_path), folder + "/cdn-api.example/api.v2.admin.location.states.answer");
    EXPECT_EQ(mode_of(answers.file_for(states_path)), 0600u);
}

TEST(kept_answers, cache_folder_is_xdg_cache_home_when_absolute_else_the_home_cache) {
    const std::string home_cache = QDir::homePath().toStdString() + "/.cache/jabtrack";
    // An empty or relative value counts as if the variable were unset.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {"/var/cache/someone", "/var/cache/someone/jabtrack"},
        {std::nullopt, home_cache},
        {"", home_cache},
        {"relative/cache", home_cache},
    };
    for (const auto& [given, expected] : cases) {
        SCOPED_TRACE(given.value_or("(unset)"));
        EXPECT_EQ(net::default_cache_folder([&](const char*) { return given; }), expected);
    }
}

TEST(kept_answers, no_two_hosts_or_paths_share_a_file_and_none_leaves_its_folder) {
    test_support::temp_dir scratch;
    const std::string folder = scratch.dir.path().toStdString();
    // Near neighbours, which a careless way of naming files would run together: another port,
    // another case of a letter, a slash against an underscore or a dot, and a slash at the end.
    // The last three try to climb out of the folder or to name no folder of their own.
    const std::vector<std::pair<std::string, std::string>> asked{
        {"127.0.0.1:4443", "/api/v2/admin/location/states"},
        {"127.0.0.1:4444", "/api/v2/admin/location/states"},
        {"127.0.0.1:4443", "/api/v2/admin/location/States"},
        {"127.0.0.1:4443", "/api/v2/admin/location/districts/16"},
        {"127.0.0.1:4443", "/api/v2/admin/location/districts_16"},
        {"127.0.0.1:4443", "/api/v2/admin/location/districts.16"},
        {"127.0.0.1:4443", "/api/v2/admin/location/districts/16/"},
        {"127.0.0.1:4443", "api/v2/admin/location/districts/1"},
        {"[::1]:4443", "/../../etc/passwd"},
        {"..", "/states"},
        {".", "/states"},
    };
    std::set<std::string> files;
    for (const auto& [host, path] : asked) {
        SCOPED_TRACE(host + path);
        const std::string file = kept_answers(folder, host).file_for(path);
        EXPECT_TRUE(files.insert(file).second) << file;
        const std::filesystem::path within = std::filesystem::path(file).lexically_normal();
        // Two steps up from the file, past the host's folder, must be the store's folder once dots
        // are resolved. A host written as it stands, "..", would end up one level higher.
        EXPECT_EQ(within.parent_path().parent_path(), std::filesystem::path(folder).lexically_normal());
    }
    // A host's name is the same in any case.
    EXPECT_EQ(kept_answers(folder, "CDN-API.Example").file_for(states_path),
              kept_answers(folder, "cdn-api.example").file_for(states_path));
    // The colon becomes _3a, its code in hexadecimal, while dots in the host stay.
    EXPECT_EQ(kept_answers(folder, "127.0.0.1:4443").file_for("/api/v2/admin/location/districts/16"),
              folder + "/127.0.0.1_3a4443/api.v2.admin.location.districts.16.answer");
}

TEST(kept_answers, path_too_long_to_name_a_file_after_is_asked_each_time) {
    test_support::temp_dir scratch;
    const kept_answers answers(scratch.dir.path().toStdString(), host);
    const std::string path = "/" + std::string(300, 'a');
    // An empty name means that the answer can't be kept; get() must still hand on what the service
    // said, and so asks on both passes.
    EXPECT_EQ(answers.file_for(path), "");
    int asked = 0;
    for (int i = 0; i < 2; ++i)
        answers.get(path, [&] {
            ++asked;
            return http_response{200, "application/json", "{}", {}};
        });
    EXPECT_EQ(asked, 2);
}

}  // namespace
