/*
 * Builds the confirmation page as one HTML string. The display name and account, each falling back
 * to subject_id, and the sign-in key are HTML-escaped before insertion. Both submit buttons post
 * the same form to kConfirmPath; only the decline button adds decline=1.
 */
#include "confirmation_page.h"

#include "auth/browser_login.h"

namespace yelt::login_service {

std::string confirmation_page(const Identity& who, const std::string& sign_in_key) {
  const std::string name = html_escape(who.display_name.value_or(who.subject_id));
  const std::string account = html_escape(who.username.value_or(who.subject_id));
  return "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
         "<title>登录耶尔特格式转换工具</title></head><body>"
         "<h1>登录耶尔特格式转换工具</h1>"
         "<p>将以本机用户 <strong id=\"display-name\">" + name + "</strong>（账户 <code id=\"account\">" + account +
         "</code>）登录。</p>"
         "<p>只有在你刚从工具发起登录时才确认。</p>"
         "<form method=\"post\" action=\"" + std::string(kConfirmPath) + "\">"
         "<input type=\"hidden\" name=\"sign_in\" value=\"" + html_escape(sign_in_key) + "\">"
         "<button type=\"submit\" id=\"confirm\">确认登录</button> "
         "<button type=\"submit\" id=\"decline\" name=\"decline\" value=\"1\">取消登录</button></form></body></html>";
}

}  // namespace yelt::login_service
