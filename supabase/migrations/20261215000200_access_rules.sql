-- Row rules for the signed-in role. A table without a rule for an action
-- refuses it: hidden rows, 42501 on insert, no rows touched on update or
-- delete. The service role bypasses all of this.

-- Helpers live outside the schemas the table API serves, so no client can
-- call them as remote procedures.
create schema if not exists private;
revoke all on schema private from public;
grant usage on schema private to authenticated, service_role;

-- Whether the caller has a participants row in conversation c.
create or replace function private.member(c uuid)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
  select exists (
    select 1 from public.participants p
    where p.conversation_id = c and p.user_id = (select auth.uid())
  );
$$;

-- Whether the caller and user x both have a participants row in one
-- conversation.
create or replace function private.contact(x uuid)
returns boolean
language sql
stable
security definer
set search_path = ''
as $$
  select exists (
    select 1
    from public.participants mine
    join public.participants theirs on theirs.conversation_id = mine.conversation_id
    where mine.user_id = (select auth.uid()) and theirs.user_id = x
  );
$$;

-- The participant rows of conversation c, counted past the rules, and
-- whether one of them is the caller's.
create or replace function private.conversation_members(c uuid, out member_count bigint, out has_caller boolean)
language sql
stable
security definer
set search_path = ''
as $$
  select count(*), coalesce(bool_or(p.user_id = (select auth.uid())), false)
  from public.participants p
  where p.conversation_id = c;
$$;

-- Whether the current role is held to the row rules (not the service role,
-- not a superuser, not the owner running migrations).
create or replace function private.row_rules_apply()
returns boolean
language sql
stable
set search_path = ''
as $$
  select not (r.rolsuper or r.rolbypassrls) from pg_catalog.pg_roles r where r.rolname = current_user;
$$;

-- A text as a UUID, or null when it is not one.
create or replace function private.uuid_or_null(value text)
returns uuid
language sql
immutable
set search_path = ''
as $$
  select case
    when value ~* '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' then value::uuid
  end;
$$;

revoke all on function private.member(uuid), private.contact(uuid), private.conversation_members(uuid),
  private.row_rules_apply(), private.uuid_or_null(text) from public;
grant execute on function private.member(uuid), private.contact(uuid), private.conversation_members(uuid),
  private.row_rules_apply(), private.uuid_or_null(text) to authenticated, service_role;

alter table public.profiles enable row level security;
alter table public.user_public_keys enable row level security;
alter table public.conversations enable row level security;
alter table public.participants enable row level security;
alter table public.conversation_read_status enable row level security;
alter table public.messages enable row level security;
alter table public.user_devices enable row level security;

-- profiles: the user directory (names, search, avatars) is readable by every
-- signed-in user; each writes only its own row.
drop policy if exists "profiles are the user directory" on public.profiles;
create policy "profiles are the user directory" on public.profiles
  for select to authenticated using (true);
drop policy if exists "profiles insert own" on public.profiles;
create policy "profiles insert own" on public.profiles
  for insert to authenticated with check (id = (select auth.uid()));
drop policy if exists "profiles update own" on public.profiles;
create policy "profiles update own" on public.profiles
  for update to authenticated using (id = (select auth.uid())) with check (id = (select auth.uid()));

-- user_public_keys: one's own keys, and the active keys of one's contacts.
drop policy if exists "keys readable by owner and contacts" on public.user_public_keys;
create policy "keys readable by owner and contacts" on public.user_public_keys
  for select to authenticated
  using (user_id = (select auth.uid()) or (is_active and private.contact(user_id)));
drop policy if exists "keys insert own" on public.user_public_keys;
create policy "keys insert own" on public.user_public_keys
  for insert to authenticated with check (user_id = (select auth.uid()));
drop policy if exists "keys update own" on public.user_public_keys;
create policy "keys update own" on public.user_public_keys
  for update to authenticated
  using (user_id = (select auth.uid())) with check (user_id = (select auth.uid()));

-- conversations: the creator reads its row before any participant exists.
drop policy if exists "conversations readable by creator and members" on public.conversations;
create policy "conversations readable by creator and members" on public.conversations
  for select to authenticated
  using (created_by = (select auth.uid()) or private.member(id));
drop policy if exists "conversations insert direct own" on public.conversations;
create policy "conversations insert direct own" on public.conversations
  for insert to authenticated
  with check (created_by = (select auth.uid()) and is_group = false);

-- participants: members see each other. Only the creator of a direct
-- conversation adds rows; the deferred trigger of the next migration holds
-- the conversation to two rows, one of them the creator's.
drop policy if exists "participants readable by members" on public.participants;
create policy "participants readable by members" on public.participants
  for select to authenticated using (private.member(conversation_id));
drop policy if exists "participants insert by direct creator" on public.participants;
create policy "participants insert by direct creator" on public.participants
  for insert to authenticated
  with check (exists (
    select 1 from public.conversations c
    where c.id = conversation_id and c.is_group = false and c.created_by = (select auth.uid())
  ));
drop policy if exists "participants update by creator" on public.participants;
create policy "participants update by creator" on public.participants
  for update to authenticated
  using (exists (
    select 1 from public.conversations c
    where c.id = conversation_id and c.created_by = (select auth.uid())
  ))
  with check (exists (
    select 1 from public.conversations c
    where c.id = conversation_id and c.created_by = (select auth.uid())
  ));

-- conversation_read_status: one's own marks in one's own conversations.
drop policy if exists "read status readable by owner" on public.conversation_read_status;
create policy "read status readable by owner" on public.conversation_read_status
  for select to authenticated using (user_id = (select auth.uid()));
drop policy if exists "read status insert own" on public.conversation_read_status;
create policy "read status insert own" on public.conversation_read_status
  for insert to authenticated
  with check (user_id = (select auth.uid()) and private.member(conversation_id));
drop policy if exists "read status update own" on public.conversation_read_status;
create policy "read status update own" on public.conversation_read_status
  for update to authenticated
  using (user_id = (select auth.uid()) and private.member(conversation_id))
  with check (user_id = (select auth.uid()) and private.member(conversation_id));

-- messages: members read; a member inserts its own row as "sent"; only the
-- sender updates, and the trigger keeps identity, status and times.
drop policy if exists "messages readable by members" on public.messages;
create policy "messages readable by members" on public.messages
  for select to authenticated using (private.member(conversation_id));
drop policy if exists "messages insert own sent" on public.messages;
create policy "messages insert own sent" on public.messages
  for insert to authenticated
  with check (
    sender_id = (select auth.uid()) and private.member(conversation_id)
    and status = 'sent' and delivered_at is null and read_at is null
  );
drop policy if exists "messages update by sender" on public.messages;
create policy "messages update by sender" on public.messages
  for update to authenticated
  using (sender_id = (select auth.uid())) with check (sender_id = (select auth.uid()));

-- user_devices: one's own devices only.
drop policy if exists "devices readable by owner" on public.user_devices;
create policy "devices readable by owner" on public.user_devices
  for select to authenticated using (user_id = (select auth.uid()));
drop policy if exists "devices insert own" on public.user_devices;
create policy "devices insert own" on public.user_devices
  for insert to authenticated with check (user_id = (select auth.uid()));
drop policy if exists "devices update own" on public.user_devices;
create policy "devices update own" on public.user_devices
  for update to authenticated
  using (user_id = (select auth.uid())) with check (user_id = (select auth.uid()));
drop policy if exists "devices delete own" on public.user_devices;
create policy "devices delete own" on public.user_devices
  for delete to authenticated using (user_id = (select auth.uid()));
