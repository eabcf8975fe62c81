/*
 * Hands user and behaviour type to the base request and drops the result code.
 */
#include "kdsync/core/MySaveBehaviorHandler.h"

MySaveBehaviorHandler::MySaveBehaviorHandler(qint64 userId, UserBehaviorType type)
    : SaveBehaviorHandler(userId, type) {}

MySaveBehaviorHandler::~MySaveBehaviorHandler() = default;

void MySaveBehaviorHandler::OnCallback(int /*result*/) {}
