#pragma once

#include <QString>

namespace net {

// Qt's own notice that $XDG_RUNTIME_DIR is unset ("QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to
// ..."): the programs choose their own folder then, and say so where it matters, so the notice tells a user
// nothing.
bool is_runtime_folder_notice(const QString& text);

// Installs a message handler that drops that notice and hands every other message to the handler before it.
void quiet_runtime_folder_notice();

}  // namespace net
