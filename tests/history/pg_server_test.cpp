// The tests' own PostgreSQL server, which the history's server tests stand on.
#include "tests/support/pg_server.hpp"

#include <gtest/gtest.h>

// Stops and restarts the shared server that other tests use too: a query must fail while it is
// down, and the database made before the stop must answer after the start, which leaves the server
// running.
TEST(pg_server, takes_the_users_password_and_starts_again_after_a_crash) {
    test_support::pg_server& server = test_support::pg_server::shared();
    ASSERT_TRUE(server.ok()) << server.failure();
    const std::string database = server.fresh_database();
    EXPECT_EQ(server.rows(database, QStringLiteral("SELECT current_user")), server.user() + "\n");
    EXPECT_EQ(server.stop_immediately(), "");
    EXPECT_NE(server.rows(database, QStringLiteral("SELECT 1")), "1\n");
    EXPECT_EQ(server.start(), "");
    EXPECT_EQ(server.rows(database, QStringLiteral("SELECT 2")), "2\n");
}
