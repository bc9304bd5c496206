// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "passwordrequest.h"

#include <QSharedData>

namespace VeltoSu {

class PasswordRequestData : public QSharedData
{
public:
    QByteArray prompt;
    bool previousFailed = false;
    bool echo = false;
    bool null = true;
};

/** A null request: none waits. */
PasswordRequest::PasswordRequest()
    : d(new PasswordRequestData)
{
}

/**
 * @param prompt          the prompt as the peer wrote it
 * @param previousFailed  whether the peer refused the answer before and
 *                        asks again (sudo after "Sorry, try again.")
 * @param echo            whether the peer reads the answer with echo on
 */
PasswordRequest::PasswordRequest(const QByteArray &prompt, bool previousFailed, bool echo)
    : d(new PasswordRequestData)
{
    d->prompt = prompt;
    d->previousFailed = previousFailed;
    d->echo = echo;
    d->null = false;
}

/** @param other  the request to copy */
PasswordRequest::PasswordRequest(const PasswordRequest &other) = default;

/**
 * @param other  the request to copy
 * @return this request
 */
PasswordRequest &PasswordRequest::operator=(const PasswordRequest &other) = default;

PasswordRequest::~PasswordRequest() = default;

/**
 * @return the prompt as the super-user command or ssh wrote it, such as
 *         "[sudo] password for alice: "; never a password
 */
QByteArray PasswordRequest::prompt() const
{
    return d->prompt;
}

/**
 * @return whether the peer refused the answer to its last request and now
 *         asks again: a program says so beside its password field
 */
bool PasswordRequest::previousFailed() const
{
    return d->previousFailed;
}

/**
 * @return whether the peer reads the answer with echo on, so that it shows
 *         as it is typed: a question such as "Username: " or a one-time
 *         code that the far side asks for in the open. A password is read
 *         with echo off; a program shows its field accordingly.
 */
bool PasswordRequest::echo() const
{
    return d->echo;
}

/** @return whether this is the null request of the default constructor */
bool PasswordRequest::isNull() const
{
    return d->null;
}

}
