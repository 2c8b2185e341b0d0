// A browser without a window: follows the redirects from the address in
// BROWSER_START_URL, keeping cookies per host, until it is sent to an address
// that begins with BROWSER_STOP_AT, which it prints instead of loading. Any
// answer that is not a redirect ends it with status 1.
const stopAt = process.env.BROWSER_STOP_AT;
let url = process.env.BROWSER_START_URL;
const jars = new Map();

for (let hops = 0; hops < 30; hops++) {
  if (url.startsWith(stopAt)) {
    process.stdout.write(`${url}\n`);
    process.exit(0);
  }
  const host = new URL(url).host;
  const jar = jars.get(host) || new Map();
  jars.set(host, jar);
  const cookie = [...jar].map(([name, value]) => `${name}=${value}`).join("; ");
  const res = await fetch(url, { redirect: "manual", headers: cookie ? { cookie } : {} });
  for (const line of res.headers.getSetCookie()) {
    const pair = line.split(";")[0];
    const eq = pair.indexOf("=");
    const name = pair.slice(0, eq).trim();
    const value = pair.slice(eq + 1).trim();
    if (value === "" || /expires=Thu, 01 Jan 1970/i.test(line)) jar.delete(name);
    else jar.set(name, value);
  }
  if (res.status < 300 || res.status > 399 || !res.headers.get("location")) {
    process.stdout.write(`stopped at ${res.status} ${url.split("?")[0]}: ${(await res.text()).slice(0, 300)}\n`);
    process.exit(1);
  }
  url = new URL(res.headers.get("location"), url).toString();
}
process.stdout.write("too many redirects\n");
process.exit(1);
