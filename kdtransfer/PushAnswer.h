#pragma once

// Reading of the push server's answers: a JSON object with "cmd", and "sid" or "data" (a list of
// items). The text is read strictly (no comments, no trailing data, no repeated keys); strings may
// be written with single quotes as the push server does, but a quote inside a string never ends
// it, so item contents cannot change the shape of the answer. Members of the wrong type make the
// answer unreadable; malformed items are dropped one by one.

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <vector>

#include "kdtransfer/kdtransfer_global.h"

struct KDTRANSFER_EXPORT PushItem {
    enum class Content { None, Text, Other };

    bool hasType = false;
    int type = 0;
    bool hasCid = false;
    qint64 cid = 0;  // positive when present
    Content contentKind = Content::None;
    QString content;  // the text of a string or integer "content"
};

struct KDTRANSFER_EXPORT PushAnswer {
    QByteArray cmd;  // empty when the answer has none
    bool hasSid = false;
    QString sid;  // a text as given, or a number in its decimal form; empty when absent
    bool hasData = false;
    std::vector<PushItem> items;
    int droppedItems = 0;  // elements of "data" that were not well-formed items
};

// Reads |body| into |out|. Returns 0; -70 (KD_API_PARSE_ERROR) when it is not a JSON object or a
// member has the wrong type; -43 (KD_NETWORK_ERR_OF_OTHER_REASON) for an empty object.
KDTRANSFER_EXPORT int parsePushAnswer(const QByteArray& body, PushAnswer& out);

// The user a reset notice (type 16) is meant for: its "content" as a decimal id, 0 (the own user)
// when it has no content or an empty one. False when the content is anything else (a sign, spaces,
// letters, a number too large, a value that is neither text nor an integer).
KDTRANSFER_EXPORT bool pushResetTarget(const PushItem& item, qint64& target);
