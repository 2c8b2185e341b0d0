// An OpenID provider for the tests: oidc-provider on a free port of
// 127.0.0.1 with one client, whose interactions sign in one person at once.
// Its first line on standard output is "issuer <url>". The client's id,
// secret and redirect address come from the environment; OIDC_LISTEN_HOST
// names another address to listen on, and OIDC_TLS_CERT with OIDC_TLS_KEY
// (PEM files) make it an https provider.
//
// With a tampering mode as argument, the ID token of each token answer is
// replaced by one that a relying party must refuse: "wrong-key" (signed by a
// key the provider does not publish), "other-audience", "other-issuer",
// "other-nonce", "expired", "other-azp", "several-audiences-no-azp",
// "future-nbf", "future-iat", "unknown-crit" (a critical header extension),
// "rs512-with-rs256-key" or "ps256-with-rs256-key" (signed with the
// provider's own key, which it publishes for RS256 only). The mode
// "plain-endpoints" leaves the tokens alone: its discovery document names
// plain http addresses (served too) for the keys and the token endpoint, and
// each request there is written to standard error as "plain request <path>".
// The mode "person-declines" ends each interaction with the error
// access_denied, as when the person does not consent.
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import { pathToFileURL } from "node:url";

import { nodeModules } from "../support/node_modules.mjs";

const { default: Provider } = await import(pathToFileURL(path.join(nodeModules, "oidc-provider/lib/index.js")).href);

const tamper = process.argv[2] || "";
const clientId = process.env.OIDC_CLIENT_ID;
const clientSecret = process.env.OIDC_CLIENT_SECRET;
const redirectUri = process.env.OIDC_REDIRECT_URI;

const host = process.env.OIDC_LISTEN_HOST || "127.0.0.1";
const tls = process.env.OIDC_TLS_CERT
  ? { cert: fs.readFileSync(process.env.OIDC_TLS_CERT), key: fs.readFileSync(process.env.OIDC_TLS_KEY) }
  : null;
const server = tls ? https.createServer(tls) : http.createServer();
await new Promise((resolve) => server.listen(0, host, resolve));
const issuer = `${tls ? "https" : "http"}://${host}:${server.address().port}`;
const plain = http.createServer();
await new Promise((resolve) => plain.listen(0, host, resolve));
const plainBase = `http://${host}:${plain.address().port}`;

const signingKey = crypto.generateKeyPairSync("rsa", { modulusLength: 2048 }).privateKey;
const kid = "provider-key";
const account = {
  sub: "staff-7",
  preferred_username: "han.meimei",
  name: "韩梅梅",
  email: "han.meimei@example.org",
  email_verified: true,
};

const provider = new Provider(issuer, {
  clients: [{
    client_id: clientId,
    client_secret: clientSecret,
    redirect_uris: [redirectUri],
    response_types: ["code"],
    grant_types: ["authorization_code"],
    token_endpoint_auth_method: "client_secret_basic",
  }],
  jwks: { keys: [{ ...signingKey.export({ format: "jwk" }), kid, alg: "RS256", use: "sig" }] },
  pkce: { methods: ["S256"], required: () => true },
  features: { devInteractions: { enabled: false } },
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  claims: { openid: ["sub"], profile: ["name", "preferred_username"], email: ["email", "email_verified"] },
  // The profile claims travel in the ID token itself, as most providers send them.
  conformIdTokenClaims: false,
  findAccount: async (ctx, sub) => ({ accountId: sub, claims: async () => ({ ...account, sub }) }),
  cookies: { keys: [crypto.randomBytes(16).toString("hex")] },
});

function signed(header, claims, key, hash = "sha256", options = {}) {
  const encode = (value) => Buffer.from(JSON.stringify(value)).toString("base64url");
  const input = `${encode(header)}.${encode(claims)}`;
  return `${input}.${crypto.sign(hash, Buffer.from(input), { key, ...options }).toString("base64url")}`;
}

function tampered(idToken) {
  const [header, payload] = idToken.split(".").slice(0, 2).map((part) => JSON.parse(Buffer.from(part, "base64url")));
  const now = Math.floor(Date.now() / 1000);
  switch (tamper) {
    case "wrong-key":
      return signed(header, payload, crypto.generateKeyPairSync("rsa", { modulusLength: 2048 }).privateKey);
    case "other-audience":
      return signed(header, { ...payload, aud: "another-client" }, signingKey);
    case "other-issuer":
      return signed(header, { ...payload, iss: "http://127.0.0.1:1" }, signingKey);
    case "other-nonce":
      return signed(header, { ...payload, nonce: "nonce-of-another-sign-in" }, signingKey);
    case "expired":
      return signed(header, { ...payload, iat: now - 7200, exp: now - 3600 }, signingKey);
    case "other-azp":
      return signed(header, { ...payload, azp: "another-client" }, signingKey);
    case "several-audiences-no-azp": {
      const { azp, ...rest } = payload;
      return signed(header, { ...rest, aud: [clientId, "another-client"] }, signingKey);
    }
    case "future-nbf":
      return signed(header, { ...payload, nbf: now + 3600 }, signingKey);
    case "future-iat":
      return signed(header, { ...payload, iat: now + 3600 }, signingKey);
    case "unknown-crit":
      return signed({ ...header, crit: ["urn:example:must-understand"], "urn:example:must-understand": true },
        payload, signingKey);
    case "rs512-with-rs256-key":
      return signed({ ...header, alg: "RS512" }, payload, signingKey, "sha512");
    case "ps256-with-rs256-key":
      return signed({ ...header, alg: "PS256" }, payload, signingKey, "sha256",
        { padding: crypto.constants.RSA_PKCS1_PSS_PADDING, saltLength: 32 });
    default:
      throw new Error(`unknown tampering mode ${tamper}`);
  }
}

provider.use(async (ctx, next) => {
  // The person signs in and consents at once.
  if (ctx.method === "GET" && ctx.path.startsWith("/interaction/")) {
    const { prompt, params, session, grantId } = await provider.interactionDetails(ctx.req, ctx.res);
    let result;
    if (tamper === "person-declines") {
      result = { error: "access_denied", error_description: "the person declined" };
    } else if (prompt.name === "login") {
      result = { login: { accountId: account.sub } };
    } else {
      const grant = grantId ? await provider.Grant.find(grantId)
        : new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
      if (prompt.details.missingOIDCScope) grant.addOIDCScope(prompt.details.missingOIDCScope.join(" "));
      if (prompt.details.missingOIDCClaims) grant.addOIDCClaims(prompt.details.missingOIDCClaims);
      result = { consent: { grantId: await grant.save() } };
    }
    const returnTo = await provider.interactionResult(ctx.req, ctx.res, result, { mergeWithLastSubmission: true });
    ctx.status = 303;
    ctx.redirect(returnTo);
    return;
  }
  await next();
  if (tamper === "plain-endpoints") {
    if (ctx.path === "/.well-known/openid-configuration" && ctx.body) {
      ctx.body = { ...ctx.body, token_endpoint: `${plainBase}/token`, jwks_uri: `${plainBase}/jwks` };
    }
    return;
  }
  if (tamper && tamper !== "person-declines" && ctx.path === "/token" && ctx.body && ctx.body.id_token) {
    ctx.body = { ...ctx.body, id_token: tampered(ctx.body.id_token) };
  }
});

server.on("request", provider.callback());
plain.on("request", (req, res) => {
  process.stderr.write(`plain request ${req.url}\n`);
  provider.callback()(req, res);
});
process.stdout.write(`issuer ${issuer}\n`);
process.on("SIGTERM", () => process.exit(0));
