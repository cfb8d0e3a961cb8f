/*
 * Passes the parent to QObject and moves the name into place.
 */
#include "providers/state_holder.h"

StateHolder::StateHolder(QString name, QObject* parent) : QObject(parent), m_name(std::move(name)) {}
