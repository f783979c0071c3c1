"""Prepares the load mix's state on a running server and prints the shell exports that
bench/load_mix.lua reads: an OpenID Connect client with an access token of its own (through the
device flow, approved by the signed-in administrator), one notification to read, and the
administrator's session token and User-Agent passed through.

  /usr/bin/python3 bench/load_mix_setup.py PORT TOKEN UA
"""
import base64
import sys

import requests

port, token, ua = sys.argv[1], sys.argv[2], sys.argv[3]
base = f"http://127.0.0.1:{port}/api/v1"
admin = requests.Session()
admin.headers.update({"Authorization": "Bearer " + token, "User-Agent": ua})


def ok(r, code=200):
    if r.status_code != code:
        sys.exit(f"{r.request.method} {r.url}: {r.status_code} {r.text}")
    return r.json()


client = ok(admin.post(base + "/admin/oidc/clients",
                       json={"name": "load-rp", "redirect_uris": ["http://127.0.0.1:9/cb"]}), 201)
cid, secret = client["client_id"], client["client_secret"]
hdr = {"X-Forwarded-For": "10.255.0.1"}
got = ok(requests.post(base + "/public/oidc/device/authorize", data={}, auth=(cid, secret),
                       headers=hdr))
ok(admin.post(base + "/auth/oidc/device/verify", json={"user_code": got["user_code"]}))
ok(admin.post(base + "/auth/oidc/device/consent",
              json={"user_code": got["user_code"], "approved": True}))
tokens = ok(requests.post(base + "/public/oidc/token",
                          data={"grant_type": "urn:ietf:params:oauth:grant-type:device_code",
                                "device_code": got["device_code"]},
                          auth=(cid, secret), headers=hdr))
seen = ok(requests.post(base + "/public/oidc/introspect", data={"token": tokens["access_token"]},
                        auth=(cid, secret), headers=hdr))
if not seen.get("active"):
    sys.exit(f"the new access token is not active: {seen}")
basic = base64.b64encode(f"{cid}:{secret}".encode()).decode()
print(f"export OIDC_BASIC='{basic}' OIDC_ACCESS='{tokens['access_token']}'")
