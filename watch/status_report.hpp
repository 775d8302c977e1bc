#pragma once

#include <QDateTime>
#include <QTimeZone>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace watch {

class watch_clock;

// Where the watcher's lines on stderr go. Safe to call from any thread.
class stderr_lines {
  public:
    virtual ~stderr_lines() = default;
    // One line of the watcher's own, given without the program's name or the time.
    virtual void say(const std::string& line) = 0;
    // What a user's command printed, passed on as it came.
    virtual void pass_on(std::string_view output) = 0;
};

// The characters say() puts before a line: "HH:MM:SS jabtrack-watch: ".
inline constexpr size_t said_prefix_characters = 25;

// What one round came to.
struct round_facts {
    QDateTime started;  // in UTC
    size_t requests = 0, failures = 0;
    size_t open = 0;                // sessions that match now
    std::optional<QDateTime> next;  // when the next round starts, in UTC; none when the watch ends with it
};

// The watcher's stderr: each line of its own begins with the time in IST, and after rounds in which every
// request failed, the first round with an answer says so. On a terminal, one status line tells the last
// round, rewritten in place and taken off before any other line is written; off one, a line an hour says
// the watch goes on. Quiet: neither the status line nor the hourly line.
class status_report : public stderr_lines {
  public:
    // `terminal`: `err` is a terminal; `columns` gives its width.
    status_report(std::ostream& err, watch_clock& clock, QTimeZone IST, bool terminal = false,
                  bool quiet = false, std::function<size_t()> columns = &status_report::stderr_columns);
    // Takes the status line off the terminal.
    ~status_report() override;
    status_report(const status_report&) = delete;
    status_report& operator=(const status_report&) = delete;

    void say(const std::string& line) override;
    void pass_on(std::string_view output) override;

    // After each round, once its next round is known.
    void round_done(const round_facts& facts);

    // The watch is over: no more status line.
    void watch_ended();

    // While one lives the status line is off the terminal, for lines written elsewhere (stdout).
    class held {
      public:
        explicit held(status_report& report);
        ~held();
        held(const held&) = delete;
        held& operator=(const held&) = delete;

      private:
        status_report& report_;
    };
    [[nodiscard]] held hold() { return held(*this); }

    // The width of the terminal that stderr is, in columns; 80 where it can't be told.
    static size_t stderr_columns();

  private:
    std::string time_of(const QDateTime& utc) const;
    // These four with the mutex held.
    void write_line(const std::string& line);
    void clear();
    void draw();
    void end_partial_line();

    std::ostream& err_;
    watch_clock& clock_;
    QTimeZone IST_;
    bool terminal_, quiet_;
    std::function<size_t()> columns_;
    std::mutex mutex_;
    std::string status_;     // empty: no status line
    bool shown_ = false;     // the status line is on the terminal
    size_t holds_ = 0;       // of held
    bool mid_line_ = false;  // a command's output ended inside a line
    bool ever_answered_ = false;
    size_t failed_rounds_ = 0;  // in a row, since failing_since_
    QDateTime failing_since_;
    size_t rounds_ = 0;  // since hour_start_, for the hourly line
    std::optional<QDateTime> hour_start_;
};

}  // namespace watch
