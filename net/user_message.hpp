#pragma once

#include <functional>
#include <string>

namespace net {

// A modal message for the user; the window decides how it is shown.
struct user_message {
    enum class kind { info, error };
    kind kind;
    std::string title;
    std::string text;

    bool operator==(const user_message&) const = default;
};

using show_message_fn = std::function<void(const user_message&)>;

}  // namespace net
