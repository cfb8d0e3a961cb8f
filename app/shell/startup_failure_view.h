#pragma once

#include <QString>
#include <QWidget>

class QLabel;

// The window of a start that failed: an error mark, a title, a sentence a
// person can act on and, below, the technical chain as it came (selectable,
// never read as markup).
class StartupFailureView final : public QWidget {
    Q_OBJECT

public:
    // What the person can do about a failure.
    enum class Cause {
        NoKeychain,       // no keychain serves us
        HandOverRefused,  // the window already open for the folder could not start
        Other,
    };

    StartupFailureView(Cause cause, const QString& details, QWidget* parent = nullptr);

    static QString title();
    static QString advice(Cause cause);
    QString details() const;

protected:
    void changeEvent(QEvent* event) override;

private:
    void refreshColours();

    QLabel* m_details = nullptr;
    QLabel* m_advice = nullptr;
};
