#pragma once
// A window's navigation policy, asked for its top-level page only.
//
// WebKitGTK asks "decide-policy" for the loads of iframes too and tells a
// navigation decision nothing about its frame. So:
// - when the window has the effect-free form of its policy
//   (WindowSpec::allows_navigation), every navigation that it refuses is
//   announced to the page's web process ("zephrin:refuse") before it may go
//   on. There the request of the top-level document is stopped before it is
//   sent and reported back ("zephrin:refused"), and the policy is asked for
//   that address (it hands the address elsewhere); iframes load as usual;
// - the response decision of the top-level page's main resource asks the
//   policy for whatever was not stopped before (the only decision that names
//   the main frame), such as a load that WebKit moved to another web process
//   that was not told;
// - a top-level load that fails before any answer arrives (an unreachable
//   host) asks it when the failure is reported ("load-failed" concerns only
//   the main frame);
// - addresses of schemes that no frame can show (mailto:, tel:, ...) are
//   asked at the navigation decision itself.
#include <webkit2/webkit2.h>

#include <string>

#include "platform/types.hpp"

namespace platform::gtk {

class TopLevelNavigation {
 public:
  // Registers the scheme that answers stopped requests with an error (once
  // per web context).
  static void register_stopped_scheme(WebKitWebContext* context);

  // `window_spec` outlives this object (both belong to one window).
  TopLevelNavigation(WebKitWebView* view, const WindowSpec& window_spec) : view_(view), window_spec_(window_spec) {}

  // "decide-policy" for navigation actions and responses.
  gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  // "load-failed".
  gboolean load_failed(WebKitLoadEvent event, const char* uri, GError* error);
  // "zephrin:refused" from the web process; false for any other message.
  bool on_message(WebKitUserMessage* message);

 private:
  bool ask(const std::string& uri);
  bool frames_can_show(const std::string& uri) const;
  void refuse_then_go_on(WebKitPolicyDecision* decision, const std::string& uri);

  WebKitWebView* view_;
  const WindowSpec& window_spec_;
  // The last top-level address the policy was asked about, so that a refused
  // load's failure does not ask again.
  std::string asked_uri_;
};

}  // namespace platform::gtk
