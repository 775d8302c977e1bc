// jabtrack-standin as a process, and one real search through it from the real window.
#include "search/sessions_request.hpp"
#include "window/main_window.hpp"

#include <gtest/gtest.h>
#include <QProcess>
#include <QTest>

namespace {

// The checks after each click don't wait, so they hold only if the search has ended and the
// results or message are in place by the time mouseClick returns.
TEST(standin, answers_a_real_search_from_the_window) {
    QProcess standin;
    standin.start(QStringLiteral(JABTRACK_STANDIN_BINARY), {});
    ASSERT_TRUE(standin.waitForStarted());
    QString port, ca;
    // Ends when the "ca " line has been read or when five seconds pass without output. A port line
    // that came after the batch holding "ca " would be missed, so the port has to be printed first
    // or along with it.
    while (ca.isEmpty() && standin.waitForReadyRead(5000)) {
        while (standin.canReadLine()) {
            const QString line = QString::fromUtf8(standin.readLine()).trimmed();
            if (line.startsWith(QLatin1String("port "))) port = line.mid(5);
            if (line.startsWith(QLatin1String("ca "))) ca = line.mid(3);
        }
    }
    ASSERT_FALSE(ca.isEmpty()) << standin.readAllStandardError().toStdString();

    net::service_endpoint service;
    service.host = "127.0.0.1:" + port.toStdString();
    service.ca_bundle = ca.toStdString();
    std::vector<net::user_message> shown;
    window::main_window app({{service, service},
                             inputs::resolve_IST(),
                             [] { return QDateTime::currentDateTimeUtc(); },
                             [&shown](const net::user_message& message) { shown.push_back(message); }});
    app.show();

    QTest::mouseClick(app.radio_location, Qt::LeftButton);
    EXPECT_EQ(app.pincode_textbox->text(), QStringLiteral("110001\n"));
    QTest::mouseClick(app.today_date_chkbox, Qt::LeftButton);
    QTest::mouseClick(app.search_vaccine_btn, Qt::LeftButton);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(app.result_box_cent->document()->blockCount(), 8);  // seven sessions and the empty last line
    EXPECT_TRUE(app.result_box_cent->toPlainText().startsWith(QStringLiteral("Dispensary Gole Market")));

    app.pincode_textbox->setText(QStringLiteral("411001"));
    QTest::mouseClick(app.search_vaccine_btn, Qt::LeftButton);
    app.pincode_textbox->setText(QStringLiteral("123456"));
    QTest::mouseClick(app.search_vaccine_btn, Qt::LeftButton);
    // The first search showed nothing, so entry 0 belongs to 411001 and entry 1 to 123456.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "INFO");
    EXPECT_EQ(shown[1].title, "ERROR");

    // terminate() asks the process to end, where kill() would give it no chance to remove its file
    // and exit with 0.
    standin.terminate();
    EXPECT_TRUE(standin.waitForFinished(5000));
    EXPECT_EQ(standin.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(ca)) << "the throwaway authority is removed on exit";
    // The stream in the ASSERT_FALSE above is evaluated only when that check fails, so the whole
    // log is still unread here.
    const QString log = QString::fromUtf8(standin.readAllStandardError());
    EXPECT_EQ(log.count(u'\n'), 4) << log.toStdString();
}

}  // namespace
