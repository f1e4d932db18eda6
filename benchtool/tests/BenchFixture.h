#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kavlet::bench::testing {

// What a run of kavlet-bench gave.
struct Result {
    int exitCode = -1;
    QString out;
    QString err;
};

// A program run offscreen against its simulated boards, as a person would start it.
class Program {
public:
    Program(const QString& name, const QProcessEnvironment& environment);
    ~Program();

    // Started and listening for the bench (within a few seconds), or false.
    bool start(const QString& socketDirectory);
    void kill();
    qint64 pid() const { return process_.processId(); }
    QString socketPath() const { return socketPath_; }
    const QString& name() const { return name_; }

private:
    QString name_;
    QProcess process_;
    QString socketPath_;
};

// Each test gets a runtime directory of its own, so it sees only the programs it starts.
class BenchTest : public ::testing::Test {
public:
    static bool isBuilt(const QString& program);
    // Where the programs and kavlet-bench of this build are.
    static QString binary(const QString& name);
    // What a control shows: a caption, a text box's text, a check box's state.
    static QString shown(const QJsonObject& dump, const QString& control);

protected:
    void SetUp() override;

    // Starts a program from the build; the test fails when it does not come up.
    Program& start(const QString& name);

    Result bench(const QStringList& args, int timeoutMs = 30000);
    // The window of the only (or the named) program, as the scenario runner's dump has it.
    QJsonObject dump(const QString& program = {});
    QJsonObject boards(const QString& program = {});
    // Waits, within the time, until the window shows what the test expects.
    bool waitForWindow(const std::function<bool(const QJsonObject&)>& expected,
                       const QString& program = {}, int timeoutMs = 10000);

    QTemporaryDir runtime_;
    QProcessEnvironment environment_;
    std::vector<std::unique_ptr<Program>> programs_;
};

} // namespace kavlet::bench::testing
