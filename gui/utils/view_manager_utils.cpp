#include "utils/view_manager_utils.h"

#include "warning_box.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QPushButton>
#include <QWidget>

QWidget* ViewManagerUtils::parentForMessages()
{
    return parentForMessages_;
}

void ViewManagerUtils::setParentForMessages(QWidget* parent)
{
    parentForMessages_ = parent;
}

QMessageBox::StandardButton ViewManagerUtils::information(const QString& title, const QString& text,
                                                          QMessageBox::StandardButtons buttons,
                                                          QMessageBox::StandardButton defaultButton)
{
    return execMessageBox(QMessageBox::Information, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton ViewManagerUtils::question(const QString& title, const QString& text,
                                                       QMessageBox::StandardButtons buttons,
                                                       QMessageBox::StandardButton defaultButton)
{
    return execMessageBox(QMessageBox::Question, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton ViewManagerUtils::warning(const QString& title, const QString& text,
                                                      QMessageBox::StandardButtons buttons,
                                                      QMessageBox::StandardButton defaultButton)
{
    return execMessageBox(QMessageBox::Warning, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton ViewManagerUtils::critical(const QString& title, const QString& text,
                                                       QMessageBox::StandardButtons buttons,
                                                       QMessageBox::StandardButton defaultButton)
{
    return execMessageBox(QMessageBox::Critical, title, text, buttons, defaultButton);
}

// Yes and No are added as buttons of our own so they carry the program's captions; callers get
// Ok for yes and Cancel for no.
QMessageBox::StandardButton
ViewManagerUtils::execMessageBox(QMessageBox::Icon icon, const QString& title, const QString& text,
                                 QMessageBox::StandardButtons buttons,
                                 QMessageBox::StandardButton defaultButton)
{
    QMessageBox box;
    box.setWindowTitle(title);
    box.setText(text);
    QPushButton* yes = nullptr;
    QPushButton* no = nullptr;
    if (buttons.testFlag(QMessageBox::Yes)) {
        buttons &= ~QMessageBox::StandardButtons(QMessageBox::Yes);
        yes = box.addButton(QObject::tr("action.yes"), QMessageBox::AcceptRole);
    }
    if (buttons.testFlag(QMessageBox::No)) {
        buttons &= ~QMessageBox::StandardButtons(QMessageBox::No);
        no = box.addButton(QObject::tr("action.no"), QMessageBox::RejectRole);
    }
    box.setStandardButtons(buttons);
    box.setDefaultButton(defaultButton);
    box.setIcon(icon);
    closeBoxByItselfWhenAsked(box);
    const int answer = box.exec();
    QAbstractButton* clicked = box.clickedButton();
    if (yes && clicked == yes)
        return QMessageBox::Ok;
    if (no && clicked == no)
        return QMessageBox::Cancel;
    return static_cast<QMessageBox::StandardButton>(answer);
}

void ViewManagerUtils::showWaitCursor(bool disableParent)
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    if (disableParent && parentForMessages_) {
        parentForMessages_->setEnabled(false);
        disabledWidgets_.append(parentForMessages_);
    }
    ++waitCursorDepth_;
    QCoreApplication::processEvents();
}

void ViewManagerUtils::restoreCursor()
{
    QApplication::restoreOverrideCursor();
    --waitCursorDepth_;
    if (waitCursorDepth_ <= 0 && parentForMessages_) {
        for (QWidget* widget : qAsConst(disabledWidgets_))
            widget->setEnabled(true);
        disabledWidgets_.clear();
    }
    QCoreApplication::processEvents();
}
