#pragma once

#include <QLabel>
#include <QTextLayout>

#include <memory>

namespace window {

// A one-line label that draws each tab of its text at a stop of our choosing, so that the word after a
// tab can start exactly above a column. Everything else is a plain QLabel's.
class header_label : public QLabel {
  public:
    explicit header_label(const QString& text, QWidget* parent = nullptr);

    // Tab stops in pixels from the start of the text, one for each tab, in order.
    void set_tab_stops(const QList<qreal>& stops);

    // Where the character at `index` starts, in the label's own coordinates.
    qreal x_of(int index) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    QTextLayout& layout() const;

    QList<qreal> stops_;
    mutable std::unique_ptr<QTextLayout> layout_;  // made again when the text, font or stops change
};

}  // namespace window
