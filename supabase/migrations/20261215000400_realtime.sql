-- Message rows go out on the realtime changes feed; the feed applies the
-- messages read rule to every subscriber.
do $$
begin
  if not exists (
    select 1 from pg_catalog.pg_publication_tables
    where pubname = 'supabase_realtime' and schemaname = 'public' and tablename = 'messages'
  ) then
    alter publication supabase_realtime add table public.messages;
  end if;
end
$$;

-- Private avatar topics "avatar_updates_<uid>": only the owner joins (reads);
-- a contact of the owner sends the two avatar events.
drop policy if exists "avatar topic joined by its owner" on realtime.messages;
create policy "avatar topic joined by its owner" on realtime.messages
  for select to authenticated
  using (
    realtime.messages.extension = 'broadcast'
    and (select realtime.topic()) = 'avatar_updates_' || (select auth.uid())::text
  );

drop policy if exists "avatar topic written by contacts" on realtime.messages;
create policy "avatar topic written by contacts" on realtime.messages
  for insert to authenticated
  with check (
    realtime.messages.extension = 'broadcast'
    and realtime.messages.event in ('avatar_updated', 'avatar_removed')
    and (select realtime.topic()) like 'avatar\_updates\_%'
    and private.contact(private.uuid_or_null(substr((select realtime.topic()), 16)))
  );
