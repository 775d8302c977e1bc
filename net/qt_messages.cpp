/*
 * Filters Qt's messages by their text, passing on what doesn't match.
 */
#include "net/qt_messages.hpp"

#include <QtGlobal>

namespace net {
namespace {

QtMessageHandler next_handler = nullptr;

void without_runtime_folder_notice(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (is_runtime_folder_notice(text)) return;
    if (next_handler) next_handler(type, context, text);
}

}  // namespace

bool is_runtime_folder_notice(const QString& text) {
    // Only the start is compared, so the notice matches whatever default folder it goes on to
    // name.
    return text.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"));
}

void quiet_runtime_folder_notice() {
    next_handler = qInstallMessageHandler(without_runtime_folder_notice);
}

}  // namespace net
