// Both server functions on Deno, against the local backend as the
// table-API-shaped service they call with the service role key. The answers
// checked are the ones the local backend's own functions give.
import { deepStrictEqual, ok, strictEqual } from "node:assert/strict";
import { serverClient, type ServerClient } from "../../supabase/functions/_shared/server.ts";
import { handleSyncMessages } from "../../supabase/functions/sync-messages/handler.ts";
import { handleUpdateMessageStatus } from "../../supabase/functions/update-message-status/handler.ts";

const startDeadlineMs = 60_000;

interface Backend {
  url: string;
  anonKey: string;
  serviceKey: string;
  child: Deno.ChildProcess;
  dataDir: string;
}

interface User {
  id: string;
  token: string;
}

// Starts yorv_local_backend on an ephemeral loopback port with a temporary
// data folder and waits for the line announcing its address and keys;
// `extra`: further options (a row cap).
async function startBackend(extra: string[] = []): Promise<Backend> {
  const program = Deno.env.get("YORV_LOCAL_BACKEND");
  if (!program) throw new Error("YORV_LOCAL_BACKEND must name the local backend program (ctest sets it)");
  const dataDir = await Deno.makeTempDir({ prefix: "yorv_functions_" });
  const child = new Deno.Command(program, {
    args: ["--host", "127.0.0.1", "--port", "0", "--data", dataDir, ...extra],
    stdout: "piped",
    stderr: "inherit",
  }).spawn();
  const reader = child.stdout.pipeThrough(new TextDecoderStream()).getReader();
  let seen = "";
  const timer = setTimeout(() => reader.cancel("the local backend did not announce itself in time"), startDeadlineMs);
  try {
    while (true) {
      const { value, done } = await reader.read();
      if (done) throw new Error(`the local backend ended before announcing itself: ${seen}`);
      seen += value;
      // The service role key is never printed: the line names its file.
      const m = /listening url=(\S+) anon_key=(\S+) service_key_file=(.+)\n/.exec(seen);
      if (m) {
        const serviceKey = (await Deno.readTextFile(m[3])).trim();
        return { url: m[1], anonKey: m[2], serviceKey, child, dataDir };
      }
    }
  } finally {
    clearTimeout(timer);
    reader.releaseLock();
  }
}

async function stopBackend(backend: Backend) {
  backend.child.kill("SIGTERM");
  await backend.child.stdout.cancel().catch(() => {});
  await backend.child.status;
  await Deno.remove(backend.dataDir, { recursive: true });
}

class Fixture {
  readonly server: ServerClient;
  constructor(readonly backend: Backend) {
    this.server = serverClient(backend.url, backend.serviceKey);
  }

  async rest(method: string, path: string, token: string, body?: unknown, prefer?: string) {
    const headers: Record<string, string> = {
      apikey: this.backend.anonKey,
      Authorization: `Bearer ${token}`,
      "Content-Type": "application/json",
    };
    if (prefer) headers.Prefer = prefer;
    const response = await fetch(`${this.backend.url}${path}`, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (response.status >= 300) throw new Error(`${method} ${path}: ${response.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  async signUp(name: string): Promise<User> {
    const response = await fetch(`${this.backend.url}/auth/v1/signup`, {
      method: "POST",
      headers: { apikey: this.backend.anonKey, "Content-Type": "application/json" },
      body: JSON.stringify({ email: `${name}@yorv.chat`, password: "secret123", data: { username: name } }),
    });
    const session = await response.json();
    strictEqual(response.status, 200, JSON.stringify(session));
    const user = { id: session.user.id, token: session.access_token };
    await this.rest("POST", "/rest/v1/profiles", user.token, { id: user.id, username: name });
    return user;
  }

  async conversation(creator: User, other: User, name: string | null = null): Promise<string> {
    const id = crypto.randomUUID();
    await this.rest("POST", "/rest/v1/conversations", creator.token, { id, is_group: false, name });
    await this.rest("POST", "/rest/v1/participants", creator.token, [
      { conversation_id: id, user_id: creator.id },
      { conversation_id: id, user_id: other.id },
    ]);
    return id;
  }

  async message(sender: User, conversation: string, extra: Record<string, unknown> = {}): Promise<string> {
    const id = crypto.randomUUID();
    await this.rest("POST", "/rest/v1/messages", sender.token, {
      id,
      conversation_id: conversation,
      sender_id: sender.id,
      content: "",
      encrypted_content: "Y2lwaGVy",
      encryption_metadata: { encrypted: true, iv: "aXY=" },
      is_encrypted: true,
      message_type: "text",
      status: "sent",
      ...extra,
    });
    return id;
  }

  async row(reader: User, id: string) {
    const rows = await this.rest("GET", `/rest/v1/messages?select=*&id=eq.${id}`, reader.token);
    strictEqual(rows.length, 1);
    return rows[0];
  }

  request(name: string, token: string | null, body: unknown): Request {
    const headers: Record<string, string> = { apikey: this.backend.anonKey, "Content-Type": "application/json" };
    if (token !== null) headers.Authorization = `Bearer ${token}`;
    return new Request(`${this.backend.url}/functions/v1/${name}`, {
      method: "POST",
      headers,
      body: typeof body === "string" ? body : JSON.stringify(body),
    });
  }

  // The Deno function's answer and the local backend's own, for one request.
  async both(name: string, token: string | null, body: unknown) {
    const handler = name === "sync-messages" ? handleSyncMessages : handleUpdateMessageStatus;
    const hosted = await handler(this.request(name, token, body), this.server);
    const local = await fetch(this.request(name, token, body));
    return {
      hosted: { status: hosted.status, body: await hosted.json() },
      local: { status: local.status, body: await local.json() },
    };
  }

  async status(user: User, updates: unknown[]) {
    const response = await handleUpdateMessageStatus(this.request("update-message-status", user.token, { updates }),
      this.server);
    return { status: response.status, body: await response.json() };
  }
}

async function withBackend(run: (f: Fixture) => Promise<void>, extra: string[] = []) {
  const backend = await startBackend(extra);
  try {
    await run(new Fixture(backend));
  } finally {
    await stopBackend(backend);
  }
}

// A bare Phoenix client on the message channel, recording change frames.
class ChangeListener {
  readonly changes: { type: string; id: string; status: string }[] = [];
  private constructor(private socket: WebSocket) {}

  static async join(backend: Backend, user: User, conversation: string): Promise<ChangeListener> {
    const base = backend.url.replace(/^http/, "ws");
    const socket = new WebSocket(`${base}/realtime/v1/websocket?apikey=${backend.anonKey}&vsn=1.0.0`);
    const listener = new ChangeListener(socket);
    const subscribed = Promise.withResolvers<void>();
    socket.onmessage = (event) => {
      const frame = JSON.parse(event.data);
      if (frame.event === "system" && frame.payload?.extension === "postgres_changes") {
        if (frame.payload.status === "ok") subscribed.resolve();
        else subscribed.reject(new Error(JSON.stringify(frame.payload)));
      }
      if (frame.event === "postgres_changes") {
        const data = frame.payload.data;
        listener.changes.push({ type: data.type, id: data.record.id, status: data.record.status });
      }
    };
    await new Promise((resolve, reject) => {
      socket.onopen = resolve;
      socket.onerror = reject;
    });
    const filter = `conversation_id=in.("${conversation}")`;
    socket.send(JSON.stringify({
      topic: `realtime:messages_${user.id}`,
      event: "phx_join",
      ref: "1",
      join_ref: "1",
      payload: {
        config: {
          broadcast: { ack: false, self: false },
          presence: { key: "" },
          postgres_changes: [{ event: "UPDATE", schema: "public", table: "messages", filter }],
          private: false,
        },
        access_token: user.token,
      },
    }));
    await withDeadline(subscribed.promise, "the channel was not subscribed");
    return listener;
  }

  async waitFor(id: string): Promise<void> {
    await withDeadline((async () => {
      while (!this.changes.some((c) => c.id === id)) await new Promise((r) => setTimeout(r, 20));
    })(), `no change event for ${id}`);
  }

  close() {
    this.socket.close();
  }
}

async function withDeadline<T>(promise: Promise<T>, what: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const deadline = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(what)), 20_000);
  });
  try {
    return await Promise.race([promise, deadline]);
  } finally {
    clearTimeout(timer);
  }
}

function results(successful: number, errors: { message_id: string | null; error: string }[] = []) {
  return { results: { successful, failed: errors.length, errors } };
}

Deno.test("update-message-status: forward only, repeats succeed, the sender cannot advance", async () => {
  await withBackend(async (f) => {
    const a = await f.signUp("alice");
    const b = await f.signUp("bob");
    const c1 = await f.conversation(a, b);
    const m = await f.message(a, c1);
    const listener = await ChangeListener.join(f.backend, a, c1);

    deepStrictEqual(await f.status(a, [{ message_id: m, status: "read" }]), {
      status: 200,
      body: results(0, [{ message_id: m, error: "sender cannot advance own message" }]),
    });
    strictEqual((await f.row(a, m)).status, "sent");

    const readAt = "2026-01-01T10:00:00.123Z";
    deepStrictEqual(await f.status(b, [{ message_id: m, status: "read", read_at: readAt }]),
      { status: 200, body: results(1) });
    const read = await f.row(a, m);
    strictEqual(read.status, "read");
    strictEqual(read.read_at, "2026-01-01T10:00:00.123+00:00");
    strictEqual(read.delivered_at, "2026-01-01T10:00:00.123+00:00");

    // A delivered after read, and read again: successful, nothing written.
    deepStrictEqual(await f.status(b, [{ message_id: m, status: "delivered", delivered_at: "2026-02-01T00:00:00Z" }]),
      { status: 200, body: results(1) });
    deepStrictEqual(await f.status(b, [{ message_id: m, status: "read", read_at: "2026-03-01T00:00:00Z" }]),
      { status: 200, body: results(1) });
    deepStrictEqual(await f.row(a, m), read);
    // The sender's own acknowledgement of a state already reached is a success.
    deepStrictEqual(await f.status(a, [{ message_id: m, status: "delivered" }]), { status: 200, body: results(1) });

    // The sender's channel got one UPDATE for m: the repeats emitted nothing.
    // Events come in commit order, so a later change bounds the wait.
    const marker = await f.message(a, c1);
    deepStrictEqual(await f.status(b, [{ message_id: marker, status: "delivered" }]), { status: 200, body: results(1) });
    await listener.waitFor(marker);
    deepStrictEqual(listener.changes.filter((c) => c.id === m), [{ type: "UPDATE", id: m, status: "read" }]);
    listener.close();
  });
});

Deno.test("update-message-status: times are clamped to now, zone-less text is UTC", async () => {
  await withBackend(async (f) => {
    const a = await f.signUp("alice");
    const b = await f.signUp("bob");
    const c1 = await f.conversation(a, b);
    const future = await f.message(a, c1);
    const zoneless = await f.message(a, c1);
    const garbled = await f.message(a, c1);
    const before = Date.now();
    deepStrictEqual(await f.status(b, [
      { message_id: future, status: "delivered", delivered_at: "2999-01-01T00:00:00Z" },
      { message_id: zoneless, status: "delivered", delivered_at: "2026-01-01T10:00:00" },
      { message_id: garbled, status: "read", read_at: "yesterday" },
    ]), { status: 200, body: results(3) });
    const after = Date.now();
    const clamped = Date.parse((await f.row(a, future)).delivered_at);
    ok(clamped >= before - 1000 && clamped <= after + 1000, `clamped to now: ${clamped}`);
    strictEqual((await f.row(a, zoneless)).delivered_at, "2026-01-01T10:00:00+00:00");
    const now = Date.parse((await f.row(a, garbled)).read_at);
    ok(now >= before - 1000 && now <= after + 1000, `a garbled time is now: ${now}`);
  });
});

Deno.test("update-message-status: each update on its own, the same answers as the local backend", async () => {
  await withBackend(async (f) => {
    const a = await f.signUp("alice");
    const b = await f.signUp("bob");
    const c = await f.signUp("carol");
    const c1 = await f.conversation(a, b);
    const m1 = await f.message(a, c1);
    const m2 = await f.message(a, c1);
    const missing = crypto.randomUUID();

    // A stranger learns nothing: a foreign and a missing message read alike.
    const stranger = await f.both("update-message-status", c.token, {
      updates: [{ message_id: m1, status: "read" }, { message_id: missing, status: "read" }],
    });
    deepStrictEqual(stranger.hosted, stranger.local);
    deepStrictEqual(stranger.hosted, {
      status: 200,
      body: results(0, [{ message_id: m1, error: "message not found" }, {
        message_id: missing,
        error: "message not found",
      }]),
    });

    const mixed = await f.both("update-message-status", b.token, {
      updates: [
        { message_id: m1, status: "delivered" },
        { message_id: "not-a-uuid", status: "read" },
        { message_id: m2, status: "seen" },
        { message_id: 7, status: "read" },
        "not an object",
      ],
    });
    deepStrictEqual(mixed.hosted, mixed.local);
    deepStrictEqual(mixed.hosted.body, results(1, [
      { message_id: "not-a-uuid", error: "invalid update" },
      { message_id: m2, error: "invalid update" },
      { message_id: null, error: "invalid update" },
      { message_id: null, error: "invalid update" },
    ]));
    strictEqual((await f.row(b, m1)).status, "delivered");
    strictEqual((await f.row(b, m2)).status, "sent");
  });
});

Deno.test("update-message-status and sync-messages: request errors as the local backend answers them", async () => {
  await withBackend(async (f) => {
    const a = await f.signUp("alice");
    const b = await f.signUp("bob");
    const c1 = await f.conversation(a, b);
    const m = await f.message(a, c1);
    const tooMany = Array.from({ length: 101 }, () => ({ message_id: m, status: "read" }));
    const cases: [string, string | null, unknown, number][] = [
      ["update-message-status", null, { updates: [] }, 401],
      ["update-message-status", "not.a.jwt", { updates: [] }, 401],
      ["update-message-status", f.backend.anonKey, { updates: [] }, 401],
      ["update-message-status", b.token, "{]", 400],
      ["update-message-status", b.token, { updates: [] }, 400],
      ["update-message-status", b.token, { updates: "all" }, 400],
      ["update-message-status", b.token, [], 400],
      ["update-message-status", b.token, { updates: tooMany }, 400],
      ["update-message-status", b.token, " ".repeat(65 * 1024), 413],
      ["sync-messages", null, {}, 401],
      ["sync-messages", a.token, "[1]", 400],
      ["sync-messages", a.token, { user_id: 5 }, 400],
      ["sync-messages", a.token, { user_id: b.id, conversation_ids: [c1], since_timestamp: "2026-01-01T00:00:00Z" }, 403],
      ["sync-messages", a.token, { user_id: a.id, conversation_ids: "c1", since_timestamp: "2026-01-01T00:00:00Z" }, 400],
      ["sync-messages", a.token, {
        user_id: a.id,
        conversation_ids: Array.from({ length: 101 }, () => crypto.randomUUID()),
        since_timestamp: "2026-01-01T00:00:00Z",
      }, 400],
      ["sync-messages", a.token, { user_id: a.id, conversation_ids: [c1], since_timestamp: "soon" }, 400],
      ["sync-messages", a.token, { user_id: a.id, conversation_ids: ["c1"], since_timestamp: "2026-01-01T00:00:00Z" }, 400],
      ["sync-messages", a.token, " ".repeat(65 * 1024), 413],
      ...[5, "", "m1", [m], { id: m }].map((afterId): [string, string, unknown, number] => [
        "sync-messages",
        a.token,
        { user_id: a.id, conversation_ids: [c1], since_timestamp: "2026-01-01T00:00:00Z", after_id: afterId },
        400,
      ]),
    ];
    for (const [name, token, body, status] of cases) {
      const answer = await f.both(name, token, body);
      const label = `${name} ${typeof body === "string" ? body.slice(0, 20) : JSON.stringify(body).slice(0, 60)}`;
      deepStrictEqual(answer.hosted, answer.local, label);
      strictEqual(answer.hosted.status, status, label);
    }
    strictEqual((await f.row(a, m)).status, "sent");
  });
});

// A chunked body: `content` (or `total` spaces) in `piece`-byte pieces,
// produced only as it is read; `pulled` counts what the reader took.
function chunkedBody(piece: number, content: Uint8Array | number) {
  const total = typeof content === "number" ? content : content.byteLength;
  const counter = { pulled: 0, cancelled: false };
  const stream = new ReadableStream<Uint8Array>({
    pull(controller) {
      if (counter.pulled >= total) {
        controller.close();
        return;
      }
      const size = Math.min(piece, total - counter.pulled);
      const chunk = typeof content === "number"
        ? new Uint8Array(size).fill(0x20)
        : content.slice(counter.pulled, counter.pulled + size);
      counter.pulled += size;
      controller.enqueue(chunk);
    },
    cancel() {
      counter.cancelled = true;
    },
  }, { highWaterMark: 0 });
  return { stream, counter };
}

Deno.test("update-message-status and sync-messages: a chunked body over 64 KiB is refused with 413 unread", async () => {
  await withBackend(async (f) => {
    const a = await f.signUp("alice");
    const b = await f.signUp("bob");
    const m = await f.message(a, await f.conversation(a, b));
    const piece = 4096;
    const handlers = [
      ["update-message-status", handleUpdateMessageStatus, { error: "request body too large" }],
      ["sync-messages", handleSyncMessages, { success: false, error: "request body too large" }],
    ] as const;
    for (const [name, handler, answer] of handlers) {
      // Far more than the limit, with no length declared: only what the
      // limit needs is ever read.
      const { stream, counter } = chunkedBody(piece, 64 * 1024 * 1024);
      const request = new Request(`${f.backend.url}/functions/v1/${name}`, {
        method: "POST",
        headers: { apikey: f.backend.anonKey, Authorization: `Bearer ${b.token}`, "Content-Type": "application/json" },
        body: stream,
      });
      strictEqual(request.headers.get("Content-Length"), null, name);
      const response = await handler(request, f.server);
      strictEqual(response.status, 413, name);
      deepStrictEqual(await response.json(), answer, name);
      ok(counter.pulled <= 64 * 1024 + 2 * piece, `${name} read ${counter.pulled} bytes`);
      ok(counter.cancelled, `${name} left the stream open`);
    }

    // Over HTTP, as the hosted runtime hands a chunked request on: one byte
    // past the limit is refused, a body of the limit in pieces read whole.
    const server = Deno.serve({ hostname: "127.0.0.1", port: 0, onListen() {} }, (request) => {
      const name = new URL(request.url).pathname.slice(1);
      return name === "sync-messages" ? handleSyncMessages(request, f.server) : handleUpdateMessageStatus(request, f.server);
    });
    try {
      const post = (name: string, body: ReadableStream<Uint8Array>) =>
        fetch(`http://127.0.0.1:${(server.addr as Deno.NetAddr).port}/${name}`, {
          method: "POST",
          headers: { Authorization: `Bearer ${b.token}`, "Content-Type": "application/json" },
          body,
        });
      for (const [name, , answer] of handlers) {
        const over = await post(name, chunkedBody(piece, 64 * 1024 + 1).stream);
        strictEqual(over.status, 413, name);
        deepStrictEqual(await over.json(), answer, name);
      }
      const update = JSON.stringify({ updates: [{ message_id: m, status: "delivered" }] });
      const padded = new TextEncoder().encode(update.padEnd(64 * 1024, " "));
      const within = await post("update-message-status", chunkedBody(1000, padded).stream);
      strictEqual(within.status, 200);
      deepStrictEqual(await within.json(), results(1));
      strictEqual((await f.row(b, m)).status, "delivered");
    } finally {
      await server.shutdown();
    }
  });
});

Deno.test("update-message-status: an expired token is an invalid JWT", async () => {
  await withBackend(async (f) => {
    const b = await f.signUp("bob");
    const secret = (await Deno.readTextFile(`${f.backend.dataDir}/jwt_secret`)).trim();
    const expired = await signJwt(secret, {
      sub: b.id,
      role: "authenticated",
      aud: "authenticated",
      iat: Math.floor(Date.now() / 1000) - 120,
      exp: Math.floor(Date.now() / 1000) - 60,
    });
    const answer = await f.both("update-message-status", expired, { updates: [] });
    deepStrictEqual(answer.hosted, { status: 401, body: { code: 401, message: "Invalid JWT" } });
    deepStrictEqual(answer.hosted, answer.local);
  });
});

// A token outlives its session's end until it expires; the functions ask
// the auth server whether the session still stands.
Deno.test("update-message-status and sync-messages: the token of an ended session is an invalid JWT", async () => {
  await withBackend(async (f) => {
    const a = await f.signUp("alice");
    const b = await f.signUp("bob");
    const c1 = await f.conversation(a, b);
    const m = await f.message(a, c1);
    const signIn = async (name: string) => {
      const response = await fetch(`${f.backend.url}/auth/v1/token?grant_type=password`, {
        method: "POST",
        headers: { apikey: f.backend.anonKey, "Content-Type": "application/json" },
        body: JSON.stringify({ email: `${name}@yorv.chat`, password: "secret123" }),
      });
      const session = await response.json();
      strictEqual(response.status, 200, JSON.stringify(session));
      return session.access_token as string;
    };
    const logout = async (token: string, scope: string) => {
      const response = await fetch(`${f.backend.url}/auth/v1/logout?scope=${scope}`, {
        method: "POST",
        headers: { apikey: f.backend.anonKey, Authorization: `Bearer ${token}` },
      });
      await response.body?.cancel();
      strictEqual(response.status, 204, `logout ${scope}`);
    };
    // Signed out itself; and ended by a sign-out of all sessions from another one.
    const signedOut = await signIn("bob");
    await logout(signedOut, "local");
    const endedElsewhere = await signIn("bob");
    await logout(await signIn("bob"), "global");
    const ok = await f.both("sync-messages", a.token, {
      user_id: a.id,
      conversation_ids: [c1],
      since_timestamp: "2026-01-01T00:00:00Z",
    });
    strictEqual(ok.hosted.status, 200, "a live session is served");
    for (const [label, token] of [["signed out", signedOut], ["ended elsewhere", endedElsewhere], ["first", b.token]]) {
      const bodies: [string, unknown][] = [
        ["update-message-status", { updates: [{ message_id: m, status: "delivered" }] }],
        ["sync-messages", { user_id: b.id, conversation_ids: [c1], since_timestamp: "2026-01-01T00:00:00Z" }],
      ];
      for (const [name, body] of bodies) {
        const answer = await f.both(name, token, body);
        deepStrictEqual(answer.hosted, { status: 401, body: { code: 401, message: "Invalid JWT" } }, `${label} ${name}`);
        deepStrictEqual(answer.hosted, answer.local, `${label} ${name}`);
      }
    }
    strictEqual((await f.row(a, m)).status, "sent");
  });
});

Deno.test("sync-messages: member conversations only, oldest first, no null-valued keys", async () => {
  await withBackend(async (f) => {
    const a = await f.signUp("alice");
    const b = await f.signUp("bob");
    const c = await f.signUp("carol");
    const c1 = await f.conversation(a, b, "Weekend");
    const c2 = await f.conversation(b, c);
    const text = await f.message(a, c1);
    const voice = await f.message(b, c1, {
      content: "caption",
      type: "voice",
      message_type: "text",
      media_url: "encrypted_voice_messages/x.enc",
      media_duration: 4200,
      waveform_data: "0,1,2",
      encryption_metadata: { iv: "aXY=", authTag: null },
    });
    await f.message(b, c2);
    const body = {
      user_id: a.id,
      conversation_ids: [c1, c2, c1, crypto.randomUUID()],
      since_timestamp: "2026-01-01T00:00:00.000Z",
    };
    const answer = await f.both("sync-messages", a.token, body);
    deepStrictEqual(answer.hosted, answer.local);
    strictEqual(answer.hosted.status, 200);
    const conversations = answer.hosted.body.conversations;
    strictEqual(conversations.length, 1);
    strictEqual(conversations[0].id, c1);
    strictEqual(conversations[0].name, "Weekend");
    deepStrictEqual(conversations[0].messages.map((m: { id: string }) => m.id), [text, voice]);
    const record = conversations[0].messages[1];
    strictEqual(record.message_type, "voice");
    strictEqual(record.media_duration, 4200);
    strictEqual(record.is_encrypted, true);
    deepStrictEqual(record.encryption_metadata, { iv: "aXY=" });
    ok(!Object.values(record).includes(null), JSON.stringify(record));
    ok(!("thumbnail_path" in record));

    // A page after a row holds only the rows after it.
    const after = { ...body, since_timestamp: conversations[0].messages[0].created_at, after_id: text };
    const page = await f.both("sync-messages", a.token, after);
    deepStrictEqual(page.hosted, page.local);
    deepStrictEqual(page.hosted.body.conversations[0].messages.map((m: { id: string }) => m.id), [voice]);

    // A later "since" leaves the older rows out.
    const later = await f.both("sync-messages", a.token, { ...body, since_timestamp: "2999-01-01T00:00:00Z" });
    deepStrictEqual(later.hosted, later.local);
    deepStrictEqual(later.hosted.body.conversations[0].messages, []);
    strictEqual((await f.row(a, text)).status, "sent");
  });
});

Deno.test("sync-messages: behind a table API cap the function reads on to its own limit", async () => {
  await withBackend(async (f) => {
    const a = await f.signUp("alice");
    const b = await f.signUp("bob");
    const c1 = await f.conversation(a, b);
    // One insert of many rows: several share a time, and id orders them.
    await f.rest("POST", "/rest/v1/messages", a.token, Array.from({ length: 25 }, () => ({
      id: crypto.randomUUID(),
      conversation_id: c1,
      sender_id: a.id,
      content: "",
      encrypted_content: "Y2lwaGVy",
      is_encrypted: true,
      message_type: "text",
      status: "sent",
    })));
    const stored = await f.rest("GET", `/rest/v1/messages?select=id,created_at&conversation_id=eq.${c1}&order=created_at.asc,id.asc&limit=10`, a.token);
    strictEqual(stored.length, 10, "the table API answers at most its cap");
    const body = { user_id: a.id, conversation_ids: [c1], since_timestamp: "2026-01-01T00:00:00Z" };
    type Answer = { status: number; body: { conversations: { messages: { id: string; created_at: string }[] }[] } };
    const hosted = async (request: unknown): Promise<Answer> => {
      const response = await handleSyncMessages(f.request("sync-messages", a.token, request), f.server);
      return { status: response.status, body: await response.json() };
    };
    const whole = await hosted(body);
    strictEqual(whole.status, 200);
    const ids = whole.body.conversations[0].messages.map((m) => m.id);
    strictEqual(ids.length, 25);
    strictEqual(new Set(ids).size, 25);

    // The local function answers as one capped read does; paged on after
    // each answer's last row to an empty answer it gives the same rows.
    const paged: string[] = [];
    let request: Record<string, unknown> = body;
    for (let round = 0; round < 10; ++round) {
      const answer = await f.both("sync-messages", a.token, request);
      strictEqual(answer.local.status, 200);
      const messages: { id: string; created_at: string }[] = answer.local.body.conversations[0].messages;
      ok(messages.length <= 10);
      if (messages.length === 0) break;
      paged.push(...messages.map((m) => m.id));
      const last = messages[messages.length - 1];
      request = { ...body, since_timestamp: last.created_at, after_id: last.id };
      // From any row on, the function holds every row after it.
      const rest = await hosted(request);
      deepStrictEqual(rest.body.conversations[0].messages.map((m) => m.id), ids.slice(paged.length));
    }
    deepStrictEqual(paged, ids);
  }, ["--max-rows", "10"]);
});

async function signJwt(secret: string, claims: Record<string, unknown>): Promise<string> {
  const encode = (bytes: Uint8Array) =>
    btoa(String.fromCharCode(...bytes)).replaceAll("+", "-").replaceAll("/", "_").replace(/=+$/, "");
  const text = (value: unknown) => encode(new TextEncoder().encode(JSON.stringify(value)));
  const input = `${text({ alg: "HS256", typ: "JWT" })}.${text(claims)}`;
  const keyBytes = new Uint8Array(secret.match(/../g)!.map((h) => parseInt(h, 16)));
  const key = await crypto.subtle.importKey("raw", keyBytes, { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  const signature = new Uint8Array(await crypto.subtle.sign("HMAC", key, new TextEncoder().encode(input)));
  return `${input}.${encode(signature)}`;
}
