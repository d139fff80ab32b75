#pragma once

#include <QByteArray>
#include <QString>

// Points the fake upscaler program (fake_upscaler.cpp) at a script for as long as it lives: the script is
// written to a file in the current folder and named in the environment, which every child inherits.
class FakeUpscaler
{
public:
    explicit FakeUpscaler(const QByteArray& script);
    ~FakeUpscaler();
    FakeUpscaler(const FakeUpscaler&) = delete;
    FakeUpscaler& operator=(const FakeUpscaler&) = delete;

    // The built fake program.
    static QString program();
    // Copies the fake program to path, for code that runs an upscaler by a fixed name.
    static bool install(const QString& path);

private:
    QString _script_path;
};
