#include "FakeUpscaler.h"

#include <QDir>
#include <QFile>
#include <QtGlobal>

namespace {
const char* const script_variable = "QUORVEL_FAKE_UPSCALER_SCRIPT";
}

FakeUpscaler::FakeUpscaler(const QByteArray& script)
    : _script_path(QDir::current().absoluteFilePath(QStringLiteral("fake-upscaler.script")))
{
    QFile file(_script_path);
    if (!file.open(QIODevice::WriteOnly) || file.write(script + '\n') != script.size() + 1)
        qFatal("cannot write the fake upscaler's script");
    qputenv(script_variable, QDir::toNativeSeparators(_script_path).toUtf8());
}

FakeUpscaler::~FakeUpscaler()
{
    qunsetenv(script_variable);
    QFile::remove(_script_path);
}

QString FakeUpscaler::program()
{
    return QStringLiteral(QUORVEL_FAKE_UPSCALER_PROGRAM);
}

bool FakeUpscaler::install(const QString& path)
{
    QFile::remove(path);
    return QFile::copy(program(), path);
}
