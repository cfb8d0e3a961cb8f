// Advances the delivery status of messages the caller received: forward
// only (sent, delivered, read), a repeat is a success that writes nothing,
// and a sender cannot advance its own message.
import {
  boundedBody,
  callerOf,
  InternalError,
  isMember,
  json,
  parseObject,
  parseTime,
  type ServerClient,
  uuidOf,
} from "../_shared/server.ts";

export const maxUpdates = 100;

const ranks: Record<string, number> = { sent: 0, delivered: 1, read: 2 };

// A conditional write that lost a race is read again and retried; the
// forward-only rule settles it within a few rounds.
const writeAttempts = 3;

interface StoredMessage {
  conversation_id: string;
  sender_id: string;
  status: string;
  delivered_at: string | null;
}

export async function handleUpdateMessageStatus(request: Request, server: ServerClient): Promise<Response> {
  const caller = await callerOf(request, server);
  if (caller instanceof Response) return caller;
  if (request.method !== "POST") return json(405, { error: "method not allowed" });
  const text = await boundedBody(request);
  if (text === null) return json(413, { error: "request body too large" });
  const body = parseObject(text);
  const updates = body?.updates;
  if (!Array.isArray(updates) || updates.length === 0) return json(400, { error: "invalid request body" });
  if (updates.length > maxUpdates) return json(400, { error: `too many updates (max ${maxUpdates})` });

  let successful = 0;
  const errors: { message_id: string | null; error: string }[] = [];
  for (const update of updates) {
    const failure = await applyOne(server, caller, update);
    if (failure === null) {
      successful += 1;
    } else {
      const id = (update as Record<string, unknown> | null)?.message_id;
      errors.push({ message_id: typeof id === "string" ? id : null, error: failure });
    }
  }
  return json(200, { results: { successful, failed: errors.length, errors } });
}

// Applies one update; returns the failure text, or null on success.
async function applyOne(server: ServerClient, caller: string, update: unknown): Promise<string | null> {
  if (update === null || typeof update !== "object" || Array.isArray(update)) return "invalid update";
  const fields = update as Record<string, unknown>;
  const messageId = uuidOf(fields.message_id);
  const status = fields.status;
  if (messageId === null || (status !== "delivered" && status !== "read")) return "invalid update";
  const appliedAt = appliedTime(fields[`${status}_at`]);
  try {
    for (let attempt = 0; attempt < writeAttempts; attempt++) {
      const stored = await storedMessage(server, messageId);
      if (stored === null || !(await isMember(server, caller, stored.conversation_id))) return "message not found";
      if (ranks[status] <= (ranks[stored.status] ?? 0)) return null;
      if (stored.sender_id === caller) return "sender cannot advance own message";
      if (await advance(server, messageId, status, appliedAt, stored)) return null;
    }
  } catch (error) {
    if (error instanceof InternalError) return "internal error";
    throw error;
  }
  return "internal error";
}

// The time to store: the given one, never later than now; now when it is
// absent or does not parse.
function appliedTime(value: unknown): string {
  const now = Date.now();
  const parsed = parseTime(value);
  return new Date(parsed === null ? now : Math.min(parsed.millis, now)).toISOString();
}

async function storedMessage(server: ServerClient, id: string): Promise<StoredMessage | null> {
  const { data, error } = await server.from("messages")
    .select("conversation_id,sender_id,status,delivered_at")
    .eq("id", id)
    .limit(1);
  if (error) throw new InternalError(error.message);
  return (data?.[0] as StoredMessage | undefined) ?? null;
}

// Writes the new status only if the row still is as read, so two concurrent
// calls cannot move a message backwards. False when the row changed meanwhile.
async function advance(
  server: ServerClient,
  id: string,
  status: "delivered" | "read",
  at: string,
  stored: StoredMessage,
): Promise<boolean> {
  const change: Record<string, string> = status === "delivered"
    ? { status: "delivered", delivered_at: at }
    : { status: "read", read_at: at };
  const firstDelivery = status === "read" && stored.delivered_at === null;
  if (firstDelivery) change.delivered_at = at;
  let query = server.from("messages").update(change).eq("id", id).eq("status", stored.status);
  if (firstDelivery) query = query.is("delivered_at", null);
  const { data, error } = await query.select("id");
  if (error) throw new InternalError(error.message);
  return (data?.length ?? 0) > 0;
}
