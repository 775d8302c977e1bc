#include "net/settings.hpp"

#include <QSettings>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

namespace net {
namespace {

// A setting's value and where it came from, for the message when it is unusable.
struct found_setting {
    std::string value;
    std::string source;
};

std::optional<found_setting> find_setting(const lookup_fn& environment, const lookup_fn& file,
                                          const char* variable, const char* key) {
    if (auto value = environment(variable)) return found_setting{*value, variable};
    if (auto value = file(key))
        return found_setting{*value, std::string(key) + " in " + settings_file_path()};
    return std::nullopt;
}

// A value as a message can quote it on one line: control characters as '?', and a long one cut short
// (never inside a UTF-8 sequence), with its length.
std::string quoted(const std::string& value) {
    constexpr std::size_t shown_bytes = 80;
    std::size_t end = std::min(value.size(), shown_bytes);
    while (end < value.size() && end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
    std::string shown = value.substr(0, end);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    if (end == value.size()) return '"' + shown + '"';
    return '"' + shown + "...\" (" + std::to_string(value.size()) + " bytes)";
}

std::string host_setting(const lookup_fn& environment, const lookup_fn& file, const char* variable,
                         const char* key, const char* built_in) {
    const auto found = find_setting(environment, file, variable, key);
    const std::string host = found ? found->value : built_in;
    if (!host.empty() && !is_valid_host(host))
        // The configure step refuses a bad built-in host; the fallback name is for a build that skipped it.
        throw settings_error((found ? found->source : "the built-in default for " + std::string(variable)) +
                             " must be a host or host:port with no scheme, path or spaces, not " +
                             quoted(host));
    return host;
}

// A directory opens as a stream on some systems; only a regular file whose first byte reads will do.
bool is_readable_file(const std::string& path) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) return false;
    std::ifstream file(path, std::ios::binary);
    return file.good() && file.peek() != std::ifstream::traits_type::eof();
}

}  // namespace

std::optional<std::string> environment_lookup(const char* name) {
    // std::getenv is portable; the strings are copied before anything else touches the environment.
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

bool is_valid_host(const std::string& host) {
    // By hand, in one pass over at most a few hundred characters: a setting can be of any length.
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto is_alnum = [&](char c) {
        return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    };
    std::string_view rest = host;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos || close == 1 || close > max_ipv6_length + 1) return false;
        for (const char c : rest.substr(1, close - 1))
            if (!is_digit(c) && !(c >= 'A' && c <= 'F') && !(c >= 'a' && c <= 'f') && c != ':' && c != '.')
                return false;
        rest.remove_prefix(close + 1);
    } else {
        const auto name = rest.substr(0, rest.find(':'));
        if (name.empty() || name.size() > max_host_name_length || !is_alnum(name.front()) ||
            !is_alnum(name.back()))
            return false;
        for (const char c : name)
            if (!is_alnum(c) && c != '.' && c != '-') return false;
        rest.remove_prefix(name.size());
    }
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    const auto port = rest.substr(1);
    if (port.empty() || port.size() > 5) return false;
    int value = 0;
    for (const char c : port) {
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

std::string settings_file_path() {
    return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("jabtrack"),
                     QStringLiteral("jabtrack"))
        .fileName()
        .toStdString();
}

lookup_fn file_lookup(const std::string& path) {
    // Read once for all the keys looked up.
    const auto file = std::make_shared<const QSettings>(
        QString::fromStdString(path.empty() ? settings_file_path() : path), QSettings::IniFormat);
    return [file](const char* key) -> std::optional<std::string> {
        const QVariant value = file->value(QLatin1String(key));
        if (!value.isValid()) return std::nullopt;
        // An unquoted value with a comma reads as a list: take it back as the text it was.
        if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(u',').toStdString();
        return value.toString().toStdString();
    };
}

settings_section read_settings_section(const std::string& section, const std::string& path) {
    settings_section found{path.empty() ? settings_file_path() : path, {}, {}};
    QSettings file(QString::fromStdString(found.path), QSettings::IniFormat);
    const QString name = QString::fromStdString(section);
    for (const QString& group : file.childGroups())
        if (group != name && group.compare(name, Qt::CaseInsensitive) == 0)
            found.case_twins.push_back(group.toStdString());
    file.beginGroup(name);
    // allKeys, not childKeys: QSettings takes a key with a slash for a key of a group, which childKeys hides.
    for (const QString& key : file.allKeys()) {
        const QVariant value = file.value(key);
        std::vector<std::string> values;
        if (value.typeId() == QMetaType::QStringList) {
            for (const QString& item : value.toStringList()) values.push_back(item.toStdString());
        } else if (!value.toString().isEmpty()) {
            values.push_back(value.toString().toStdString());
        }
        found.keys.emplace_back(key.toStdString(), std::move(values));
    }
    return found;
}

std::vector<std::string> settings_section_names(const std::string& path) {
    QSettings file(QString::fromStdString(path.empty() ? settings_file_path() : path), QSettings::IniFormat);
    std::vector<std::string> names;
    for (const QString& group : file.childGroups()) names.push_back(group.toStdString());
    return names;
}

std::string how_to_set(const char* variable, const char* key) {
    return "Set " + std::string(variable) + " to its host (or host:port), or " + key + " in " +
           settings_file_path();
}

program_settings read_settings(const lookup_fn& environment, const lookup_fn& file) {
    program_settings settings;
    settings.sessions.host = host_setting(environment, file, sessions_host_variable, sessions_host_key,
                                          JABTRACK_DEFAULT_SESSIONS_HOST);
    settings.location.host = host_setting(environment, file, location_host_variable, location_host_key,
                                          JABTRACK_DEFAULT_LOCATION_HOST);
    const auto found_bundle = find_setting(environment, file, ca_bundle_variable, ca_bundle_key);
    const std::string ca_bundle = found_bundle ? found_bundle->value : "";
    if (!ca_bundle.empty() && !is_readable_file(ca_bundle))
        throw settings_error(found_bundle->source + " must name a readable file of certificates, not " +
                             quoted(ca_bundle));
    settings.sessions.ca_bundle = ca_bundle;
    settings.location.ca_bundle = ca_bundle;
    return settings;
}

}  // namespace net
