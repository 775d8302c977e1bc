#include "search/search_action.hpp"

#include "net/busy_pointer.hpp"
#include "net/settings.hpp"
#include "search/session_cells.hpp"
#include "search/sessions_request.hpp"

#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace search {
namespace {

void append_text(QPlainTextEdit* box, const std::string& text) {
    if (text.empty()) return;
    // A cursor of our own writes at the end without moving the view or the user's cursor. The listing is
    // not an edit of the user's, so it stays out of the undo history (which costs a quarter of the time).
    QTextDocument* document = box->document();
    document->setUndoRedoEnabled(false);
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    // The plain-text layout takes its first block as the widest until told otherwise, and once that block
    // is laid out narrower it measures every block, making a layout for each: 300 bytes and some time a
    // line. Laying out the first line before the rest go in keeps that measuring to a line or two.
    const QString all = QString::fromStdString(text);
    const qsizetype first_line = all.indexOf(u'\n') + 1;
    cursor.insertText(all.first(first_line));
    document->documentLayout()->blockBoundingRect(document->firstBlock());
    cursor.insertText(all.sliced(first_line));
    document->setUndoRedoEnabled(true);
}

void show_error(const search_widgets& widgets, const std::string& text) {
    widgets.show_message({net::user_message::kind::error, "ERROR", text});
}

}  // namespace

void clear_result_box(const search_widgets& widgets) {
    for (QPlainTextEdit* box : widgets.result_boxes) box->clear();
}

void append_to_result_boxes(const search_widgets& widgets, column_texts columns) {
    for (size_t i = 0; i < columns.size(); ++i) {
        append_text(widgets.result_boxes[i], columns[i]);
        std::string().swap(columns[i]);  // each column's text goes once the column holds it
    }
}

void search_vaccine_avl(const search_widgets& widgets) {
    clear_result_box(widgets);
    const std::string PINCODE = widgets.pincode_textbox->text().trimmed().toStdString();
    const std::string DATE = widgets.date_textbox->text().toStdString();

    if (widgets.sessions_service.host.empty()) {
        show_error(widgets, "The sessions service address is not set. " +
                                net::how_to_set(net::sessions_host_variable, net::sessions_host_key) +
                                ", and start Jabtrack again.");
        return;
    }

    sessions_answer resp_JSON;
    try {
        const net::busy_pointer busy;
        resp_JSON = refresh_api_call(PINCODE, DATE, widgets.sessions_service);
    } catch (const net::timeout_error&) {
        show_error(widgets, "The sessions service did not answer in time. Please try again later.");
        return;
    } catch (const net::size_limit_error&) {
        show_error(widgets, too_large_text);
        return;
    }

    listing result = list_sessions(resp_JSON);
    resp_JSON = {};  // the decoded answer goes before the columns grow: the two largest never coexist
    append_to_result_boxes(widgets, std::move(result.columns));
    if (result.failure) std::rethrow_exception(result.failure);
    if (result.end == listing::outcome::no_sessions)
        widgets.show_message({net::user_message::kind::info, "INFO", no_sessions_text});
    else if (result.end == listing::outcome::missing_member)
        show_error(widgets, missing_member_text);
}

}  // namespace search
