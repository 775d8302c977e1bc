/*
 * Resolves names inside a folder that deletes itself, and writes test files there.
 */
#pragma once

#include <QTemporaryDir>

#include <fstream>
#include <string>

namespace test_support {

// A scratch folder removed with the test.
struct temp_dir {
    QTemporaryDir dir;
    std::string path(const std::string& name) const {
        return dir.filePath(QString::fromStdString(name)).toStdString();
    }
    std::string write(const std::string& name, const std::string& content) const {
        const std::string file = path(name);
        // The temporary stream closes at the end of this statement, so the file is complete when
        // its path is returned.
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
};

}  // namespace test_support
