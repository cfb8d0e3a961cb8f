#pragma once

#include <QTimer>
#include <QWidget>

// A turning arc for work in progress; it turns only while shown.
class MessageLoadingIndicator : public QWidget {
    Q_OBJECT

public:
    explicit MessageLoadingIndicator(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {36, 36}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer m_timer;
    int m_angle = 0;
};
