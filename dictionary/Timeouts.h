#pragma once

#include <QString>

namespace kavlet::dictionary {

// How long the link waits on a server before it gives up on an answer. They are settings, not
// constants, so a test that plays a silent peer can shorten them instead of waiting.
struct Timeouts {
    int connectMs = 5000;   // a connection (and its TLS handshake) being made
    int handshakeMs = 5000; // the first replies on a new connection
    int replyMs = 5000;     // any later reply of a key watch's data connection
    // An idle connection's PING after so long without a word, and how long its answer may
    // take: a frozen server is noticed within 2 s, and the PINGs of an idle watch's
    // connections stay within its budget of ten commands a second with the audit's.
    int quietMs = 900;
    int heartbeatMs = 1000;
};

Timeouts& timeouts();

// A duration as a message says it: "5 seconds", "1 second", "0.3 seconds".
QString secondsText(int milliseconds);

} // namespace kavlet::dictionary
