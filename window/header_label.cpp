/*
 * Draws and measures the label through its own QTextLayout. Painting, sizeHint() and x_of() share
 * the layout that layout() builds on demand, so measured positions match what is painted. New
 * stops or a font change discard it.
 */
#include "window/header_label.hpp"

#include <QEvent>
#include <QPainter>
#include <QTextOption>

#include <cmath>

namespace window {

header_label::header_label(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
}

void header_label::set_tab_stops(const QList<qreal>& stops) {
    stops_ = stops;
    layout_.reset();
    updateGeometry();
    update();
}

QTextLayout& header_label::layout() const {
    // Comparing the text catches setText(), which isn't virtual and so can't reset the layout
    // itself.
    if (!layout_ || layout_->text() != text()) {
        layout_ = std::make_unique<QTextLayout>(text(), font());
        QTextOption option;
        QList<QTextOption::Tab> tabs;
        for (const qreal stop : stops_) tabs.append(QTextOption::Tab(stop, QTextOption::LeftTab));
        option.setTabs(tabs);
        option.setWrapMode(QTextOption::NoWrap);
        layout_->setTextOption(option);
        layout_->beginLayout();
        QTextLine line = layout_->createLine();
        line.setLineWidth(1e6);
        line.setPosition({0, 0});
        layout_->endLayout();
    }
    return *layout_;
}

qreal header_label::x_of(int index) const {
    return contentsRect().left() + layout().lineAt(0).cursorToX(index);
}

QSize header_label::sizeHint() const {
    const QTextLine line = layout().lineAt(0);
    const QMargins margins = contentsMargins();
    return {int(std::ceil(line.naturalTextWidth())) + margins.left() + margins.right(),
            int(std::ceil(line.height())) + margins.top() + margins.bottom()};
}

// QLabel's painting is bypassed, so its alignment has no effect: text starts at the top left.
void header_label::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    layout().draw(&painter, contentsRect().topLeft());
}

void header_label::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) layout_.reset();
    QLabel::changeEvent(event);
}

}  // namespace window
