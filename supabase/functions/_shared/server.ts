// What both functions share: the caller read from its JWT, the server's own
// client (service role), JSON answers, ids and times.
import { createClient, type SupabaseClient } from "./deps.ts";

export type ServerClient = SupabaseClient;

// The service role client from the variables the hosted runtime provides.
export function serverClientFromEnv(): ServerClient {
  const url = Deno.env.get("SUPABASE_URL");
  const serviceKey = Deno.env.get("SUPABASE_SERVICE_ROLE_KEY");
  if (!url || !serviceKey) {
    throw new Error("SUPABASE_URL and SUPABASE_SERVICE_ROLE_KEY must be set");
  }
  return serverClient(url, serviceKey);
}

export function serverClient(url: string, serviceKey: string): ServerClient {
  return createClient(url, serviceKey, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
  });
}

export function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), {
    status,
    headers: { "Content-Type": "application/json" },
  });
}

// The Bearer token of a request, or null when there is none in that form.
function bearerToken(request: Request): string | null {
  const value = request.headers.get("Authorization")?.trim() ?? "";
  if (value.length < 8 || value.slice(0, 7).toLowerCase() !== "bearer ") return null;
  const token = value.slice(7).trim();
  return token === "" || token.includes(" ") ? null : token;
}

// The signed-in caller's id, checked by the auth server, or the 401 answer.
export async function callerOf(request: Request, server: ServerClient): Promise<string | Response> {
  const token = bearerToken(request);
  if (token === null) return json(401, { code: 401, message: "Missing authorization header" });
  const { data, error } = await server.auth.getUser(token);
  const id = data?.user?.id;
  if (error || typeof id !== "string" || data.user.role !== "authenticated") {
    return json(401, { code: 401, message: "Invalid JWT" });
  }
  return id.toLowerCase();
}

// A failed query of the server's own; answered as an internal error.
export class InternalError extends Error {}

export async function isMember(server: ServerClient, user: string, conversation: string): Promise<boolean> {
  const { data, error } = await server.from("participants")
    .select("user_id")
    .eq("conversation_id", conversation)
    .eq("user_id", user)
    .limit(1);
  if (error) throw new InternalError(error.message);
  return (data?.length ?? 0) > 0;
}

export const maxBodyBytes = 64 * 1024;

// The body as text, or null when it is larger than the functions accept.
// A chunked body declares no length: it is read piece by piece and given up
// (its stream cancelled) as soon as it passes the limit, never held whole.
export async function boundedBody(request: Request): Promise<string | null> {
  const declared = Number(request.headers.get("Content-Length") ?? "0");
  if (declared > maxBodyBytes) return null;
  if (request.body === null) return "";
  const reader = request.body.getReader();
  const pieces: Uint8Array[] = [];
  let size = 0;
  while (true) {
    const { value, done } = await reader.read();
    if (done) break;
    size += value.byteLength;
    if (size > maxBodyBytes) {
      await reader.cancel("request body too large").catch(() => {});
      return null;
    }
    pieces.push(value);
  }
  const bytes = new Uint8Array(size);
  let at = 0;
  for (const piece of pieces) {
    bytes.set(piece, at);
    at += piece.byteLength;
  }
  return new TextDecoder().decode(bytes);
}

export function parseObject(text: string): Record<string, unknown> | null {
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

const uuidPattern = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

// A UUID text in lower case, or null.
export function uuidOf(value: unknown): string | null {
  return typeof value === "string" && uuidPattern.test(value) ? value.toLowerCase() : null;
}

const timePattern =
  /^(\d{4})-(\d{2})-(\d{2})(?:[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?(?:([Zz])|([+-])(\d{2}):?(\d{2}))?$/;

export interface ParsedTime {
  // Milliseconds since the epoch.
  millis: number;
  // The same instant as ISO-8601 text that keeps every given fraction digit,
  // for filters that must not lose the microseconds.
  text: string;
}

// ISO-8601 time text; text without a zone is read as UTC, as the hosted
// database reads it.
export function parseTime(value: unknown): ParsedTime | null {
  if (typeof value !== "string") return null;
  const m = timePattern.exec(value.trim());
  if (!m) return null;
  const [year, month, day, hour, minute, second] = [1, 2, 3, 4, 5, 6].map((i) => Number(m[i] ?? "0"));
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return null;
  const fraction = (m[7] ?? "").slice(0, 6);
  const offsetMinutes = m[9] ? (m[9] === "-" ? -1 : 1) * (Number(m[10]) * 60 + Number(m[11])) : 0;
  const utc = Date.UTC(year, month - 1, day, hour, minute, second);
  const check = new Date(utc);
  if (check.getUTCDate() !== day || check.getUTCMonth() !== month - 1) return null;
  const millis = utc + Number(fraction.padEnd(3, "0").slice(0, 3)) - offsetMinutes * 60_000;
  const base = new Date(millis - Number(fraction.padEnd(3, "0").slice(0, 3))).toISOString().slice(0, 19);
  return { millis, text: `${base}${fraction ? "." + fraction : ""}Z` };
}
