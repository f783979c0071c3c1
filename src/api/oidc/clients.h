// The OpenID Connect client registry for administrators.
//
//   GET    /admin/oidc/clients       GetOIDCClients   200 {"clients": [{id, name, redirect_uris,
//                                                     created_at}, ...]} (never the secret)
//   POST   /admin/oidc/clients       CreateOIDCClient {"name", "redirect_uris": [...]} -> 201
//                                                     with client_id and the one-time secret
//   DELETE /admin/oidc/clients/:id   DeleteOIDCClient also revokes the client's refresh tokens
//                                                     and deletes its authorization codes
#pragma once

#include "api/deps.h"
#include "http/context.h"

namespace qv::api {

// MakeGetOIDCClients: newest first; an undecodable redirect list reads as []; a failed query
// answers 500 INTERNAL_ERROR "Failed to query clients".
http::HandlerFunc MakeGetOIDCClients(const Deps& deps);

// MakeCreateOIDCClient: a bad body answers 400 BAD_REQUEST with the binding's text, an empty
// list 400 "At least one redirect_uri is required", a failed insert 500 "Failed to create
// client" (INFO "OIDC: failed to create client"). The identifier is 16 random bytes in hex, the
// secret 32, stored as its SHA-256 hex; audited as oidc_client_create.
http::HandlerFunc MakeCreateOIDCClient(const Deps& deps);

// MakeDeleteOIDCClient: 404 "Client not found", 500 "Failed to delete client"; else 200
// {"message": "Client deleted and tokens revoked"}, audited as oidc_client_delete.
http::HandlerFunc MakeDeleteOIDCClient(const Deps& deps);

}  // namespace qv::api
