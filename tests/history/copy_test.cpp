// What the copy knows of the schema: every table a history holds, so that a table the schema gains is not
// left behind by --history-copy.
#include "history/copy.hpp"
#include "tests/history/history_files.hpp"
#include "tests/history/history_stores.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

class history_copy_on : public testing::TestWithParam<history_stores::store_kind> {};
INSTANTIATE_TEST_SUITE_P(both, history_copy_on,
                         testing::Values(history_stores::store_kind::file,
                                         history_stores::store_kind::server),
                         history_stores::case_name);

TEST_P(history_copy_on, every_table_of_a_new_history_is_copied) {
    test_support::temp_dir scratch;
    const std::string history = history_stores::fresh_history(GetParam(), scratch, "history.sqlite");
    {
        std::ostringstream err;
        ASSERT_TRUE(history_stores::open_history(history, err).is_on()) << err.str();
    }
    const std::string made = history_files::rows(
        history, GetParam() == history_stores::store_kind::file
                     ? QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")
                     : QStringLiteral("SELECT table_name FROM information_schema.tables WHERE table_schema ="
                                      " 'jabtrack' AND table_name <> 'version' ORDER BY table_name"));
    std::vector<std::string> copied = history::copied_tables();
    std::sort(copied.begin(), copied.end());
    std::string listed;
    for (const std::string& table : copied) listed += table + '\n';
    EXPECT_EQ(listed, made) << "each table of the schema, and no other, has its line in history/copy.cpp";
}

}  // namespace
