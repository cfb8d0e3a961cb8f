#pragma once

#include <QDialog>
#include <QString>

class BusySpinner;
class QLabel;

// A modal wait over the whole window while work runs elsewhere: a white
// spinner, with its text below when it has one, on the dimmed window.
// Neither a click outside nor Escape closes it; finish() does.
class WaitingDialog final : public QDialog {
    Q_OBJECT

public:
    explicit WaitingDialog(QWidget* parent, const QString& text = {});

    void finish();
    QString text() const;

protected:
    void reject() override {}
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void cover();

    BusySpinner* m_spinner = nullptr;
    QLabel* m_text = nullptr;
};
