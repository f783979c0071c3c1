// Sign-in with a Google account through the OAuth 2.0 authorization-code flow: the redirect to
// Google with a random state kept in a cookie, the callback that checks the state, exchanges the
// code, reads the account from the userinfo endpoint, finds or creates the panel user and ends
// with the session cookie, and the second step for users enrolled in two-factor sign-in.
//
//   GET  /public/auth/google/login      GoogleLogin     307 to Google
//   GET  /public/auth/google/callback   GoogleCallback  307 to the front end, always
//   POST /public/auth/google/2fa        GoogleTwoFactor {"code"} -> session cookie and user
//
// Google's endpoints, the client credentials and ADMIN_EMAIL are read at every request
// (config/settings.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// kGoogleStateCookie holds the state of a sign-in under way (64 hex characters, 600 s).
inline constexpr std::string_view kGoogleStateCookie = "oauth2_state";
// kGoogleTwoFactorCookie holds the id of a Google sign-in waiting for its one-time code.
inline constexpr std::string_view kGoogleTwoFactorCookie = "oauth2_2fa";
// kGoogleTwoFactorLifetime is how long such a sign-in waits.
inline constexpr std::chrono::seconds kGoogleTwoFactorLifetime{300};

// GooglePendingSignIns keeps the Google sign-ins of enrolled users that wait for their code:
// a random id -> (user, client address, expiry). Each is taken at most once. Thread-safe.
class GooglePendingSignIns;

// MakeGooglePendingSignIns makes an empty store; the route table makes one and hands it to
// the callback and the second step.
std::shared_ptr<GooglePendingSignIns> MakeGooglePendingSignIns();

// MakeGoogleLogin makes GoogleLogin. In order:
//   GOOGLE_CLIENT_ID or GOOGLE_REDIRECT_URI empty   500 INTERNAL_ERROR "OAuth not configured"
//   the random source fails (ERROR logged)          500 INTERNAL_ERROR
//                                                   "Failed to generate secure state"
//   else the state cookie (Path "/", Max-Age 600, HttpOnly, SameSite Lax, Secure per
//   secureCookie) and 307 to the authorization endpoint with client_id, redirect_uri,
//   response_type "code", scope "openid email profile", state, access_type "offline" and
//   prompt "consent", each value query-encoded.
http::HandlerFunc MakeGoogleLogin(const Deps& deps);

// MakeGoogleCallback makes GoogleCallback over deps.db and deps.session_key; every outcome is a
// 307 to getBaseURL + one of:
//   "/login?error=<Google's error, encoded>"      the query has a non-empty "error"
//   "/login?error=invalid_state"                  no state cookie, or it differs from "state"
//                                                 (nothing is sent to Google then)
//   "/login?error=token_exchange_failed"          the token POST fails or is not 200
//   "/login?error=no_access_token"                no non-empty text "access_token"
//   "/login?error=userinfo_failed"                the userinfo GET fails or is not 200
//   "/login?error=no_google_id"                   userinfo has no non-empty text "id"
//   "/login?error=db_error"                       the lookup, count or insert fails (logged)
//   "/login?2fa=required"                         the user is enrolled: a pending sign-in in
//                                                 `pending`, its id in cookie oauth2_2fa
//   "/login?error=jwt_failed"                     the session token cannot be made
//   "/"                                           signed in: login_history row, session cookie
// A new account's user name is the e-mail's local part (or the name) keeping only A-Z, a-z,
// 0-9, "-", "." and "_"; its role is "admin" for the first account, and for an address equal to
// ADMIN_EMAIL only when userinfo's "verified_email" is JSON true; otherwise "user". A returning
// account (same google_id) keeps its role and takes Google's e-mail and picture.
http::HandlerFunc MakeGoogleCallback(const Deps& deps,
                                     std::shared_ptr<GooglePendingSignIns> pending);

// MakeGoogleTwoFactor makes GoogleTwoFactor, which ends a pending Google sign-in. In order:
//   body without a non-empty text "code"     400 VALIDATION_ERROR "A 6-digit code is required"
//   no oauth2_2fa cookie, or no pending sign-in under it for this client address (unknown,
//   used, expired, or started from another address)
//                                           401 UNAUTHORIZED "Two-factor sign-in expired"
//   the code is not valid (the pending sign-in is used up all the same)
//                                           401 UNAUTHORIZED "Invalid verification code"
//   the stored secret cannot be read or opened
//                                           500 INTERNAL_ERROR "Failed to verify TOTP secret"
//   then as the password sign-in: the login_history row, the session token (500
//   "Failed to create session"), the session cookie and 200 {"message": "Login successful",
//   "user": User}. The oauth2_2fa cookie is cleared whenever a cookie was sent.
http::HandlerFunc MakeGoogleTwoFactor(const Deps& deps,
                                      std::shared_ptr<GooglePendingSignIns> pending);

// getBaseURL is the request's base: "https" when X-Forwarded-Proto is exactly "https" (the
// server itself speaks plain HTTP; "http" otherwise), "://", then X-Forwarded-Host when it is
// non-empty and isAllowedHost accepts it, else the Host header.
std::string getBaseURL(const http::Context& c);

// isAllowedHost tells whether `host` may name the base: always when ALLOWED_HOSTS is empty or
// unset, else when one of its comma-separated entries, trimmed, equals it exactly.
bool isAllowedHost(std::string_view host);

// GoogleUsername derives a new account's user name from the e-mail address (its part before
// the first "@") or, without "@", from `name`, keeping only A-Z, a-z, 0-9, "-", "." and "_".
std::string GoogleUsername(std::string_view email, std::string_view name);

}  // namespace qv::api
