#include "watch/matching.hpp"

#include "search/session_cells.hpp"
#include "watch/terminal_text.hpp"

#include <QString>

#include <algorithm>

namespace watch {
namespace {

double number_of(const search::member_value& value) {
    if (value.kind == search::value_kind::number) return value.number;
    if (value.kind == search::value_kind::text) {
        bool ok = false;
        const double number = QString::fromStdString(value.text).trimmed().toDouble(&ok);
        if (ok) return number;
    }
    return 0;
}

std::string json_value(const search::member_value& value) {
    if (value.kind == search::value_kind::number) return value.text;
    return json_string(search::one_line(value.text));
}

// A member as a line or a key names it: a number with its digits, a text on one line.
std::string plain_text(const search::member_value& value) {
    return value.kind == search::value_kind::number || value.kind == search::value_kind::text
               ? search::one_line(value.text)
               : std::string();
}

// A cell padded with spaces to `width` code points, on the right or on the left, as the window's are.
std::string padded_cell(const std::string& text, size_t width, bool right_aligned = false) {
    const size_t length = search::code_points(text);
    if (length >= width) return text;
    return right_aligned ? std::string(width - length, ' ') + text : text + std::string(width - length, ' ');
}

}  // namespace

std::array<std::string, 7> row_cells(const session_row& row) {
    // As search::append_session_cells writes them: the centre's name is cut to 29 code points, which its
    // line breaks turned spaces leave where they were. The other cells stay whole past the window's cut at
    // 1,000 characters, since the changes tell sessions apart by them; the text lines cut them to fit.
    return {row.available ? "Available" : "  NA  ",
            padded_cell(row.centre.substr(0, search::prefix_bytes(row.centre, 29)), 30),
            padded_cell(row.age_45 ? "45+" : "18-44", 6),
            padded_cell(row.vaccine, 8),
            padded_cell(row.dose1_text, 5, true),
            padded_cell(row.dose2_text, 5, true),
            padded_cell(row.total, 5)};
}

double counted_doses(const search::session& s, const watch_options& options) {
    if (options.dose == 1) return number_of(s.available_capacity_dose1);
    if (options.dose == 2) return number_of(s.available_capacity_dose2);
    return number_of(s.available_capacity);
}

bool matches(const search::session& s, const search::session_extras* extras, const watch_options& options) {
    if (options.age) {
        if (!(s.min_age_limit.kind == search::value_kind::number && s.min_age_limit.number <= *options.age))
            return false;
        // A session for ages 18 to 44 is no place for someone of 45.
        if (extras && extras->max_age_limit.kind == search::value_kind::number &&
            extras->max_age_limit.number < *options.age)
            return false;
    }
    if (!options.vaccines.empty()) {
        const QString vaccine = QString::fromStdString(s.vaccine.text);
        bool any = false;
        for (const std::string& wanted : options.vaccines)
            any = any || vaccine.compare(QString::fromStdString(wanted), Qt::CaseInsensitive) == 0;
        if (!any) return false;
    }
    // A session whose fee the service did not say is neither.
    if (!options.fee.empty() &&
        !(extras && extras->fee_type.kind == search::value_kind::text &&
          QString::fromStdString(extras->fee_type.text)
                  .trimmed()
                  .compare(QString::fromStdString(options.fee), Qt::CaseInsensitive) == 0))
        return false;
    return counted_doses(s, options) >= options.min;
}

matched_sessions match_answer(const search::sessions_answer& answer, const watch_request& request,
                              const watch_options& options, const std::atomic<bool>* stop) {
    matched_sessions matched;
    // How many sessions go between looks at the stop flag: a few milliseconds of work, at most.
    constexpr size_t stop_check_every = 1024;
    // The decoder left out what the listing can't show; an answer made some other way is checked here.
    matched.unreadable = answer.left_out;
    matched.first_reason = answer.first_left_out;
    matched.rows.reserve(answer.sessions.size());
    for (size_t i = 0; i < answer.sessions.size(); ++i) {
        if (stop && i % stop_check_every == 0 && stop->load(std::memory_order_relaxed)) {
            matched.stopped = true;
            return matched;
        }
        const search::session& s = answer.sessions[i];
        const search::session_extras* extras = i < answer.extras.size() ? &answer.extras[i] : nullptr;
        if (const search::session_fault fault = search::find_fault(s)) {
            if (matched.unreadable++ == 0) matched.first_reason = fault.text();
            continue;
        }
        session_row row;
        row.date = plain_text(s.date);
        if (std::find(request.dates.begin(), request.dates.end(), row.date) == request.dates.end()) continue;
        row.matching = matches(s, extras, options);
        row.index = i;
        row.where = request.where;
        row.pincode = plain_text(s.pincode);
        row.available = s.available_capacity.number > 0;
        row.age_45 = s.min_age_limit.kind == search::value_kind::number && s.min_age_limit.number == 45;
        row.centre = search::one_line(s.name.text);
        // The age as the window's Age-Group shows it, when it is neither a number nor a text.
        const bool age_shown = s.min_age_limit.kind == search::value_kind::null ||
                               s.min_age_limit.kind == search::value_kind::boolean;
        row.min_age_text = age_shown ? "18-44" : plain_text(s.min_age_limit);
        row.min_age = age_shown ? json_string(row.min_age_text) : json_value(s.min_age_limit);
        row.vaccine = search::one_line(s.vaccine.text);
        row.dose1 = json_value(s.available_capacity_dose1);
        row.dose2 = json_value(s.available_capacity_dose2);
        row.dose1_text = plain_text(s.available_capacity_dose1);
        row.dose2_text = plain_text(s.available_capacity_dose2);
        row.total = s.available_capacity.text;
        if (extras) {
            row.session_id = plain_text(extras->session_id);
            row.centre_id = plain_text(extras->center_id);
            if (extras->max_age_limit.kind == search::value_kind::number)
                row.max_age = extras->max_age_limit.text;
            row.fee_type = plain_text(extras->fee_type);
        }
        // A session is its id, its date and its centre together: the service has reused an id across both.
        const std::string centre =
            row.centre_id.empty() ? "named " + row.pincode + '\n' + row.centre : "centre " + row.centre_id;
        row.key = row.session_id.empty() ? place_name(row.where) + '\n' + centre + '\n' + row.date + '\n' +
                                               row.vaccine + '\n' + row.min_age
                                         : "id\n" + row.session_id + '\n' + row.date + '\n' + centre;
        matched.rows.push_back(std::make_shared<const session_row>(std::move(row)));
    }
    return matched;
}

}  // namespace watch
