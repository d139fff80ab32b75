#include "ModalWatcher.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>

ModalWatcher::ModalWatcher(QObject* parent) : QObject(parent)
{
    connect(&_timer, &QTimer::timeout, this, &ModalWatcher::_poll);
    _timer.start(10);
}

void ModalWatcher::_poll()
{
    QDialog* dialog = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* candidate = qobject_cast<QDialog*>(widget);
        if (candidate && candidate->isVisible() && candidate->isModal())
            dialog = candidate;
    }
    if (!dialog)
        return;
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        seen << box->windowTitle() + QLatin1Char('|') + box->text();
        box->accept();
    } else if (dialog_handler) {
        dialog_handler(dialog);
    } else {
        dialog->reject();
    }
}
