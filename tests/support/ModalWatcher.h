#pragma once

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>

class QDialog;

// Closes the modal dialogs a test provokes, so they never hang the run, and records what they said.
// Message boxes are recorded as "title|text" and dismissed; any other modal dialog is handed to the
// optional handler (which must close it) or rejected.
class ModalWatcher : public QObject
{
    Q_OBJECT

public:
    explicit ModalWatcher(QObject* parent = nullptr);

    QStringList seen;
    std::function<void(QDialog*)> dialog_handler;

private:
    void _poll();
    QTimer _timer;
};
