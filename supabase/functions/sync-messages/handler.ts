// The caller's messages since a time (after a row, for a page after the
// first), per conversation it is a member of, oldest first, with null-valued
// keys left out. Changes no status.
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

export const maxConversations = 100;
export const maxMessagesPerConversation = 1000;

const recordKeys = [
  "id",
  "sender_id",
  "media_url",
  "media_duration",
  "waveform_data",
  "original_filename",
  "thumbnail_path",
  "content",
  "is_encrypted",
  "encrypted_content",
  "created_at",
] as const;

type Row = Record<string, unknown>;

// Where a conversation's rows start: at "since_timestamp", or, with
// "after_id", after the row of that time and id in (created_at, id) order.
interface Start {
  since: string;
  afterId: string | null;
}

function failure(status: number, error: string): Response {
  return json(status, { success: false, error });
}

export async function handleSyncMessages(request: Request, server: ServerClient): Promise<Response> {
  const caller = await callerOf(request, server);
  if (caller instanceof Response) return caller;
  if (request.method !== "POST") return json(405, { error: "method not allowed" });
  const text = await boundedBody(request);
  if (text === null) return failure(413, "request body too large");
  const body = parseObject(text);
  if (body === null) return failure(400, "invalid request body");

  const requested = uuidOf(body.user_id);
  if (requested === null) return failure(400, "user_id must be a UUID");
  if (requested !== caller) return failure(403, "user_id does not match the signed-in user");
  const ids = body.conversation_ids;
  if (!Array.isArray(ids)) return failure(400, "conversation_ids must be an array");
  if (ids.length > maxConversations) return failure(400, `too many conversation_ids (max ${maxConversations})`);
  const since = parseTime(body.since_timestamp);
  if (since === null) return failure(400, "since_timestamp must be an ISO-8601 time");
  let afterId: string | null = null;
  if (body.after_id !== undefined && body.after_id !== null) {
    afterId = uuidOf(body.after_id);
    if (afterId === null) return failure(400, "after_id must be a UUID");
  }
  const conversationIds: string[] = [];
  for (const value of ids) {
    const id = uuidOf(value);
    if (id === null) return failure(400, "conversation_ids must hold UUIDs");
    if (!conversationIds.includes(id)) conversationIds.push(id);
  }

  try {
    const conversations = [];
    for (const id of conversationIds) {
      const entry = await conversationSince(server, caller, id, { since: since.text, afterId });
      if (entry !== null) conversations.push(entry);
    }
    return json(200, { success: true, conversations });
  } catch (error) {
    if (error instanceof InternalError) return failure(500, "internal error");
    throw error;
  }
}

async function conversationSince(server: ServerClient, caller: string, id: string, start: Start) {
  if (!(await isMember(server, caller, id))) return null;
  const conversation = await server.from("conversations").select("name").eq("id", id).limit(1);
  if (conversation.error) throw new InternalError(conversation.error.message);
  if ((conversation.data?.length ?? 0) === 0) return null;
  const rows = await messagesFrom(server, id, start);
  const entry: Row = { id, messages: rows.map(messageRecord) };
  const name = conversation.data[0].name;
  if (name !== null && name !== undefined) entry.name = name;
  return entry;
}

// Up to the function's limit of rows from `start` on. The table API answers
// at most its "Max rows" a request, which may be fewer than asked: the read
// goes on after each page's last row until a page comes back empty.
async function messagesFrom(server: ServerClient, id: string, start: Start): Promise<Row[]> {
  const rows: Row[] = [];
  const seen = new Set<string>();
  let cursor = start;
  while (rows.length < maxMessagesPerConversation) {
    let query = server.from("messages").select("*").eq("conversation_id", id).gte("created_at", cursor.since);
    if (cursor.afterId !== null) query = query.or(`created_at.gt."${cursor.since}",id.gt.${cursor.afterId}`);
    const page = await query
      .order("created_at", { ascending: true })
      .order("id", { ascending: true })
      .limit(maxMessagesPerConversation - rows.length);
    if (page.error) throw new InternalError(page.error.message);
    // Only rows not returned before count: a page of none new is the end.
    const fresh = (page.data as Row[]).filter((row) => !seen.has(String(row.id)));
    if (fresh.length === 0) break;
    for (const row of fresh) seen.add(String(row.id));
    rows.push(...fresh);
    const last = fresh[fresh.length - 1];
    cursor = { since: String(last.created_at), afterId: String(last.id) };
  }
  return rows;
}

function withoutNulls(object: Row): Row {
  return Object.fromEntries(Object.entries(object).filter(([, value]) => value !== null && value !== undefined));
}

function messageRecord(row: Row): Row {
  const record: Row = {};
  for (const key of recordKeys) record[key] = row[key];
  record.message_type = typeof row.type === "string" && row.type !== "" ? row.type : row.message_type;
  const metadata = row.encryption_metadata;
  if (metadata !== null && typeof metadata === "object" && !Array.isArray(metadata)) {
    record.encryption_metadata = withoutNulls(metadata as Row);
  }
  return withoutNulls(record);
}
