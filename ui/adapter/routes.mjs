// The page's requests under /api/, answered with desktop commands; every
// other request goes to the browser's own fetch untouched.
import { errorText, isPlainObject } from "../shared/values.mjs";
import { invokeHost, isDesktopRuntime, jsonResponse } from "./bridge.mjs";
import { browserDiagnosticCatalog, catalogFromManifest } from "./catalog.mjs";
import { runNativeConversion } from "./conversion-run.mjs";
import { ENGINE_UNAVAILABLE_TEXT, UNSUPPORTED_API_TEXT } from "./texts.mjs";

async function formatCatalog() {
  if (!isDesktopRuntime()) return browserDiagnosticCatalog();
  const availability = await invokeHost("engine_manifest");
  if (!availability || availability.available !== true) {
    throw (availability && availability.output) || ENGINE_UNAVAILABLE_TEXT;
  }
  return catalogFromManifest(JSON.parse(availability.output));
}

async function readBodyText(input, init) {
  const body = init && init.body !== undefined ? init.body : typeof Request !== "undefined" && input instanceof Request ? await input.clone().text() : null;
  if (body === null || body === undefined) return "";
  if (typeof body === "string") return body;
  return new Response(body).text();
}

async function answerApi(path, method, input, init) {
  switch (path) {
    case "/api/auth/config":
      try {
        return jsonResponse(await invokeHost("auth_config"));
      } catch (e) {
        return jsonResponse({ enabled: false, detail: errorText(e) }, 503);
      }
    case "/api/auth/me":
      try {
        const status = await invokeHost("auth_status");
        return jsonResponse(Object.assign({}, status, { anonymous: !(status && status.authenticated) }));
      } catch (e) {
        return jsonResponse({ anonymous: true, detail: errorText(e) });
      }
    case "/api/formats":
      try {
        return jsonResponse(await formatCatalog());
      } catch (e) {
        return jsonResponse({ detail: errorText(e) }, 503);
      }
    case "/api/health/cpp":
      try {
        return jsonResponse(await invokeHost("engine_manifest"));
      } catch (e) {
        return jsonResponse({ available: false, output: errorText(e) }, 503);
      }
    case "/api/materials":
    case "/api/demos":
    case "/api/gallery":
      return jsonResponse([]);
    case "/api/convert":
      if (method === "POST") {
        try {
          const text = await readBodyText(input, init);
          const payload = text === "" ? {} : JSON.parse(text);
          return await runNativeConversion(isPlainObject(payload) ? payload : {});
        } catch (e) {
          return jsonResponse({ detail: errorText(e) }, 500);
        }
      }
      break;
    default:
      break;
  }
  return jsonResponse({ detail: UNSUPPORTED_API_TEXT }, 501);
}

// The /api/ path of a same-origin request, or null for the browser's fetch.
function apiPath(input) {
  let address = null;
  if (typeof input === "string") address = input;
  else if (typeof URL !== "undefined" && input instanceof URL) address = input.href;
  else if (input && typeof input.url === "string") address = input.url;
  if (!address) return null;
  let resolved;
  let own;
  try {
    own = new URL(window.location.href);
    resolved = new URL(address, own);
  } catch (e) {
    return null;
  }
  // Compared by scheme and host: the URL parser gives custom schemes an opaque origin.
  if (resolved.protocol !== own.protocol || resolved.host !== own.host) return null;
  return resolved.pathname.startsWith("/api/") ? resolved.pathname : null;
}

export function installFetchRoutes() {
  const nativeFetch = window.fetch.bind(window);
  window.fetch = function (input, init) {
    const path = apiPath(input);
    if (path === null) return nativeFetch(input, init);
    const rawMethod = (init && init.method) || (input && typeof input === "object" && input.method) || "GET";
    return answerApi(path, String(rawMethod).toUpperCase(), input, init);
  };
}
