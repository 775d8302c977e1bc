// memory_bench soak N | memory_bench one PINCODE
//
// Searches through the real window (offscreen) against the services named by the settings, as the
// program reads them; scripts/bench points them at jabtrack-standin in another process, so that only the
// window's memory is counted here.
//   soak N:       N searches in a row, alternating a listing (110001), an empty day (411001) and an error
//                 answer (123456); prints the resident memory after the first 10 and after all N.
//   one PINCODE:  one search; prints the time from the click to the columns or the box, the peak resident
//                 memory of the process, the lines listed and what the box said.
//   insert PINCODE: the floor of `one`: the same answer fetched, decoded and listed, and its seven column
//                 texts put into seven fresh QPlainTextEdits beside the window; prints the same figures.
#include "net/settings.hpp"
#include "search/session_cells.hpp"
#include "search/sessions_request.hpp"
#include "window/main_window.hpp"

#include <sys/resource.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

long peak_resident_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: memory_bench soak N | memory_bench one PINCODE | memory_bench insert PINCODE\n");
        return 2;
    }
    const std::string mode = argv[1];
    std::string last_box;
    window::window_options options{
        net::read_settings(), inputs::resolve_IST(), [] { return QDateTime::currentDateTimeUtc(); },
        [&last_box](const net::user_message& message) { last_box = message.text; }};
    window::main_window app(std::move(options));
    app.show();
    if (!QTest::qWaitForWindowExposed(&app)) return 1;
    app.date_textbox->setText(QStringLiteral("18-12-2026"));

    const auto search_for = [&](const char* pincode) {
        app.pincode_textbox->setText(QLatin1String(pincode));
        QTest::mouseClick(app.search_vaccine_btn, Qt::LeftButton);
        QCoreApplication::processEvents();  // as the event loop would between two clicks
    };

    if (mode == "soak") {
        const int searches = std::stoi(argv[2]);
        const char* pincodes[] = {"110001", "411001", "123456"};
        long after_ten = 0;
        for (int i = 0; i < searches; ++i) {
            search_for(pincodes[i % 3]);
            if (i + 1 == 10) after_ten = resident_kib();
        }
        std::printf("after_10_kib %ld\nafter_all_kib %ld\nsearches %d\n", after_ten, resident_kib(),
                    searches);
        return 0;
    }
    const auto start = std::chrono::steady_clock::now();
    if (mode == "insert") {
        std::array<QString, 7> texts;
        {
            const search::listing listed = search::list_sessions(
                search::refresh_api_call(argv[2], "18-12-2026", net::read_settings().sessions));
            for (size_t i = 0; i < 7; ++i) texts[i] = QString::fromStdString(listed.columns[i]);
        }
        QWidget parent;
        parent.resize(app.size());
        const std::array<QPlainTextEdit*, 7> columns{
            app.result_box_avl, app.result_box_cent, app.result_box_age,  app.result_box_vacc,
            app.result_box_D1,  app.result_box_D2,   app.result_box_D1_D2};
        std::array<QPlainTextEdit*, 7> boxes;
        for (size_t i = 0; i < 7; ++i) {
            boxes[i] = new QPlainTextEdit(&parent);
            boxes[i]->setFont(columns[i]->font());
            boxes[i]->setGeometry(columns[i]->geometry());
        }
        parent.show();
        for (size_t i = 0; i < 7; ++i) boxes[i]->setPlainText(texts[i]);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("ms %.1f\npeak_kib %ld\nlines %d\nbox \n", ms, peak_resident_kib(),
                    boxes[0]->document()->blockCount() - 1);
        return 0;
    }
    search_for(argv[2]);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("ms %.1f\npeak_kib %ld\nlines %d\nbox %s\n", ms, peak_resident_kib(),
                app.result_box_avl->document()->blockCount() - 1, last_box.c_str());
    return 0;
}
