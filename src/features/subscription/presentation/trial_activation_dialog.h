#pragma once

#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>

namespace tovra {

enum class TrialActivationChoice { activate, buy };

// Asks whether to start the 7-day trial (or, with an active subscription, to add
// its days), or to buy a plan instead. Nothing when cancelled or dismissed. The
// caller acts on the choice. Buttons: "trial-dialog-cancel", "-buy", "-activate".
QCoro::Task<std::optional<TrialActivationChoice>> showTrialActivationDialog(QWidget *context,
                                                                            bool hasActiveSubscription, bool ru);

} // namespace tovra
