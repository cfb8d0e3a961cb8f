#pragma once

#include <QWidget>

namespace yorv::engine {

// The engine's root view. The application code finds it through the
// application object's property "yorvRootView" and puts its content in it.
class RootView final : public QWidget {
    Q_OBJECT
public:
    RootView();
    ~RootView() override;
};

} // namespace yorv::engine
