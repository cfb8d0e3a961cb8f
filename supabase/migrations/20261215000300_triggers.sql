-- Server-side triggers. They hold callers under the row rules; the service
-- role (the server functions) writes past them.

-- After the whole request, a direct conversation the caller added rows to
-- has at most two participant rows and one of them is the caller's.
create or replace function private.participants_after_request()
returns trigger
language plpgsql
set search_path = ''
as $$
declare
  counted record;
begin
  if not private.row_rules_apply() then
    return null;
  end if;
  select * into counted from private.conversation_members(new.conversation_id);
  if counted.member_count > 2 or not counted.has_caller then
    raise exception using
      errcode = '42501',
      message = 'new row violates row-level security policy for table "participants"';
  end if;
  return null;
end;
$$;

drop trigger if exists participants_after_request on public.participants;
create constraint trigger participants_after_request
  after insert on public.participants
  deferrable initially deferred
  for each row execute function private.participants_after_request();

-- An update keeps a participant row's conversation and user; only joined_at
-- may change.
create or replace function private.participants_keep_identity()
returns trigger
language plpgsql
set search_path = ''
as $$
begin
  if private.row_rules_apply() then
    new.conversation_id := old.conversation_id;
    new.user_id := old.user_id;
  end if;
  return new;
end;
$$;

drop trigger if exists participants_keep_identity on public.participants;
create trigger participants_keep_identity
  before update on public.participants
  for each row execute function private.participants_keep_identity();

-- The server sets created_at on every insert. An update by the sender keeps
-- identity, status and times, and changes the payload only while the row is
-- still "sent"; after that it is accepted and changes nothing.
create or replace function private.messages_server_columns()
returns trigger
language plpgsql
set search_path = ''
as $$
begin
  if tg_op = 'INSERT' then
    new.created_at := now();
    return new;
  end if;
  if not private.row_rules_apply() then
    return new;
  end if;
  if old.status <> 'sent' then
    return old;
  end if;
  new.id := old.id;
  new.conversation_id := old.conversation_id;
  new.sender_id := old.sender_id;
  new.created_at := old.created_at;
  new.status := old.status;
  new.delivered_at := old.delivered_at;
  new.read_at := old.read_at;
  return new;
end;
$$;

drop trigger if exists messages_server_columns on public.messages;
create trigger messages_server_columns
  before insert or update on public.messages
  for each row execute function private.messages_server_columns();

revoke all on function private.participants_after_request(), private.participants_keep_identity(),
  private.messages_server_columns() from public;
