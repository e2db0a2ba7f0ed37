#pragma once
// A window's navigation policy, asked for its top-level page only.
//
// WebKitGTK asks "decide-policy" for the loads of iframes too and tells a
// navigation decision nothing about its frame. So:
// - the page announces the links it follows and the forms it submits
//   ("zephrin:leaving", sent by the web process just before the engine asks
//   about the navigation): a refused navigation that matches one is the
//   page's own and is stopped at the decision, before the engine starts it
//   (the page is not asked to unload and keeps its loads), and the policy is
//   asked for that address (it hands the address elsewhere);
// - when the window has the effect-free form of its policy
//   (WindowSpec::allows_navigation), every other navigation that it refuses
//   is announced to the page's web process ("zephrin:refuse") before it may
//   go on. There the request of the top-level document is stopped before it
//   is sent and reported back ("zephrin:refused"), and the policy is asked
//   for that address; iframes load as usual. When the web process cannot
//   tell the top-level document's request apart, or cannot be told, the
//   navigation is stopped at the decision (an iframe's load of that address
//   then fails);
// - the response decision of the top-level page's main resource asks the
//   policy for whatever was not stopped before (the only decision that names
//   the main frame), such as a load that WebKit moved to another web process
//   that was not told;
// - a top-level load that fails before any answer arrives (an unreachable
//   host) asks it when the failure is reported ("load-failed" concerns only
//   the main frame);
// - addresses of schemes that no frame can show (mailto:, tel:, ...) are
//   asked at the navigation decision itself.
// The policy is asked about a refused address (and so hands it elsewhere)
// only at the pace of the window's OpenerLimit, and so is the window's
// new-window policy; the presses of buttons and keys on the view are the
// real input that grants hand-overs.
#include <webkit2/webkit2.h>

#include <string>

#include "platform/opener_limit.hpp"
#include "platform/top_level_departures.hpp"
#include "platform/types.hpp"

namespace platform::gtk {

class TopLevelNavigation {
 public:
  // Registers the scheme that answers stopped requests with an error (once
  // per web context).
  static void register_stopped_scheme(WebKitWebContext* context);

  // `window_spec` outlives this object (both belong to one window).
  TopLevelNavigation(WebKitWebView* view, const WindowSpec& window_spec);
  ~TopLevelNavigation();
  TopLevelNavigation(const TopLevelNavigation&) = delete;
  TopLevelNavigation& operator=(const TopLevelNavigation&) = delete;

  // "decide-policy" for navigation actions and responses.
  gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  // "load-failed".
  gboolean load_failed(WebKitLoadEvent event, const char* uri, GError* error);
  // "zephrin:refused" and "zephrin:leaving" from the web process; false for
  // any other message.
  bool on_message(WebKitUserMessage* message);
  // A page asked for a new window (which is never created): the window's
  // new-window policy is asked when the opener limit allows a hand-over now.
  void new_window(const std::string& uri);

 private:
  // "button-press-event", "key-press-event" and "touch-event" of the view.
  static gboolean on_input(GtkWidget* view, GdkEvent* event, gpointer self);
  // Asks the policy; for an address that the window refuses, only when the
  // opener limit allows a hand-over now (else it stays refused).
  bool ask(const std::string& uri);
  bool refuses(const std::string& uri) const;
  bool frames_can_show(const std::string& uri) const;
  void refuse_then_go_on(WebKitPolicyDecision* decision, const std::string& uri);

  WebKitWebView* view_;
  const WindowSpec& window_spec_;
  // The last top-level address the policy was asked about, so that a refused
  // load's failure does not ask again.
  std::string asked_uri_;
  OpenerLimit opener_limit_;
  TopLevelDepartures departures_;
};

}  // namespace platform::gtk
