#pragma once

// The two stores a history test runs on, from one table of cases: a SQLite file, and a database of its own
// on the test binary's PostgreSQL server.
#include "history/location.hpp"
#include "history/report.hpp"
#include "history/store.hpp"
#include "tests/support/pg_server.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace history_stores {

enum class store_kind { file, server };

inline const char* name_of(store_kind kind) {
    return kind == store_kind::file ? "file" : "server";
}

// For INSTANTIATE_TEST_SUITE_P: the cases named "file" and "server".
inline std::string case_name(const testing::TestParamInfo<store_kind>& info) {
    return name_of(info.param);
}

// A new, empty history of `kind`: a file named `name` in `scratch`, or a new database on the server, as the
// `history` setting names it. Fails the test when the server can't be had.
inline std::string fresh_history(store_kind kind, const test_support::temp_dir& scratch,
                                 const std::string& name) {
    if (kind == store_kind::file) return scratch.path(name);
    test_support::pg_server& server = test_support::pg_server::shared();
    EXPECT_TRUE(server.ok()) << server.failure();
    if (!server.ok()) return "postgresql://nowhere.invalid/none";
    return server.uri(server.fresh_database());
}

inline history::location location_of(const std::string& history) {
    return history::history_location(QString::fromStdString(history), history::setting_origin::settings_file);
}

inline history::store open_history(const std::string& history, std::ostream& err,
                                   const history::store_options& options = {}) {
    return history::store::open(location_of(history), err, options);
}

inline history::report read_history(const std::string& history, const history::report_options& options = {}) {
    return history::read_report(location_of(history), options);
}

}  // namespace history_stores
