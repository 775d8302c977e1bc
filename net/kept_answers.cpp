#include "net/kept_answers.hpp"

#include "net/body_text.hpp"
#include "net/private_files.hpp"

#include <QDir>
#include <QtGlobal>

#include <simdjson.h>

#include <charconv>
#include <cmath>

namespace net {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view header = "jabtrack kept answer 1";
constexpr std::size_t largest_answer = std::size_t(8) * 1024 * 1024;  // place lists are a few kilobytes
constexpr std::size_t longest_name = 200;  // of a file or folder; file systems allow 255 bytes
// A file fetched a little "later" than now is from a clock a little ahead; much later, from a clock set back
// since, and then its age is unknown.
constexpr milliseconds clock_slack{60'000};

// A file name for `text`: lower-case letters, digits and '-' as they are, '/' as '.', and every other byte
// as '_' and two hex digits, so that no two texts share a name even where case is not told apart. With
// `dots`, '.' stays too (but not first), for host names.
std::string file_name(const std::string& text, bool dots) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string name;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
            (dots && byte == '.' && !name.empty()))
            name += c;
        else if (!dots && byte == '/')
            name += '.';
        else
            name += {'_', hex[byte >> 4], hex[byte & 15]};
    }
    return name.empty() ? "_" : name;
}

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// How long the answer says it may be kept: its "ttl" in hours, 24 when it gives none we can read, 7 days at
// most. Nothing when the body is not a JSON object.
std::optional<milliseconds> keep_time(const http_response& answer) {
    const std::string body = body_utf8(answer.body, answer.content_type);
    simdjson::dom::parser parser;
    simdjson::dom::object object;
    if (parser.parse(body).get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    double hours = double(default_keep_time.count());
    simdjson::dom::element ttl;
    if (object["ttl"].get(ttl) == simdjson::SUCCESS) {
        double given = -1;
        if (ttl.is_uint64())
            given = double(ttl.get_uint64().value_unsafe());
        else if (ttl.is_int64())
            given = double(ttl.get_int64().value_unsafe());
        else if (ttl.is_double())
            given = ttl.get_double().value_unsafe();
        if (std::isfinite(given) && given >= 0) hours = given;
    }
    hours = std::min(hours, double(longest_keep_time.count()));
    return milliseconds(static_cast<std::int64_t>(hours * 3'600'000.0));
}

struct kept_file {
    std::int64_t fetched = 0;  // milliseconds since 1970
    http_response answer;
};

std::optional<kept_file> parse(std::string text) {
    kept_file kept;
    std::string_view rest(text);
    const auto line = [&rest]() -> std::optional<std::string_view> {
        const size_t newline = rest.find('\n');
        if (newline == std::string_view::npos) return std::nullopt;
        const std::string_view found = rest.substr(0, newline);
        rest.remove_prefix(newline + 1);
        return found;
    };
    const auto first = line(), fetched = line(), type = line(), blank = line();
    if (!first || *first != header || !fetched || !fetched->starts_with("fetched ") || !type ||
        !type->starts_with("content-type ") || !blank || !blank->empty())
        return std::nullopt;
    const std::string_view number = fetched->substr(8);
    const auto [end, failure] = std::from_chars(number.data(), number.data() + number.size(), kept.fetched);
    if (failure != std::errc() || end != number.data() + number.size() || number.empty()) return std::nullopt;
    kept.answer.status = 200;
    kept.answer.content_type = std::string(type->substr(13));
    kept.answer.body = std::string(rest);
    return kept;
}

// A content type as it may go on one line of the file.
std::string one_line(const std::string& text) {
    std::string line;
    for (const char c : text)
        if (c != '\n' && c != '\r') line += c;
    return line;
}

}  // namespace

std::string default_cache_folder(const lookup_fn& environment) {
    const std::optional<std::string> cache = environment("XDG_CACHE_HOME");
    // A relative XDG_CACHE_HOME is not to be used, as the base directory rules say.
    if (cache && !cache->empty() && QDir::isAbsolutePath(QString::fromStdString(*cache)))
        return *cache + "/jabtrack";
    return QDir::homePath().toStdString() + "/.cache/jabtrack";
}

kept_answers::kept_answers(std::string folder, std::string host, wall_clock_fn now)
    : folder_(std::move(folder) + "/" + file_name(lower(std::move(host)), true)), now_(std::move(now)) {}

std::string kept_answers::file_for(const std::string& path) const {
    const std::string name = file_name(path.starts_with('/') ? path.substr(1) : path, false) + ".answer";
    if (name.size() > longest_name || folder_.size() - folder_.rfind('/') > longest_name) return {};
    return folder_ + "/" + name;
}

std::optional<http_response> kept_answers::kept(const std::string& path) const {
    const std::string file = file_for(path);
    if (file.empty()) return std::nullopt;
    std::optional<std::string> text = read_small_file(file, largest_answer + 4096);
    if (!text) return std::nullopt;
    std::optional<kept_file> found = parse(std::move(*text));
    if (!found) return std::nullopt;
    const std::int64_t now = std::chrono::duration_cast<milliseconds>(now_().time_since_epoch()).count();
    const std::optional<milliseconds> lasts = keep_time(found->answer);
    if (!lasts || found->fetched > now + clock_slack.count() || now >= found->fetched + lasts->count())
        return std::nullopt;
    return std::move(found->answer);
}

bool kept_answers::keep(const std::string& path, const http_response& answer) const {
    const std::string file = file_for(path);
    if (file.empty() || answer.status != 200 || answer.body.size() > largest_answer) return false;
    const std::optional<milliseconds> lasts = keep_time(answer);
    if (!lasts || lasts->count() == 0) return false;
    const std::int64_t now = std::chrono::duration_cast<milliseconds>(now_().time_since_epoch()).count();
    std::string text;
    text.reserve(answer.body.size() + 100);
    text.append(header).append("\nfetched ").append(std::to_string(now));
    text.append("\ncontent-type ").append(one_line(answer.content_type)).append("\n\n").append(answer.body);
    try {
        make_folders(folder_);
        write_private_file(file, text);
    } catch (const private_file_error&) {
        return false;
    }
    return true;
}

kept_answers::answer kept_answers::get(const std::string& path, const std::function<http_response()>& ask,
                                       bool ask_again) const {
    if (!ask_again)
        if (std::optional<http_response> found = kept(path)) return {std::move(*found), true};
    answer asked{ask(), false};
    keep(path, asked.response);
    return asked;
}

}  // namespace net
