// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#ifndef VELTOSUD_CHILDREN_H
#define VELTOSUD_CHILDREN_H

#include <memory>
#include <vector>

class ConnectionHandler;

/** The connection handlers of the event loop, indexed by descriptor. */
using HandlerTable = std::vector<std::unique_ptr<ConnectionHandler>>;

void reap_children(HandlerTable &handler);

#endif
