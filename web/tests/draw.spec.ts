// The prize draw and the car show's draw: the organisers' control pages and the hall's big
// screens, which follow them live over the WebSocket, against the real server.
import type { Page } from '@playwright/test'
import { test, expect } from './fixtures'
import {
  carShowWithVotes,
  drawAndConfirm,
  eventWithCheckedInVisitors,
  signInByCookie,
} from './support/draw'

test.use({ serverOf: 'draw' })

// Opens a big screen and waits until it listens: a draw made earlier would not reach it.
async function openScreen(screen: Page, path: string) {
  await screen.goto(path)
  await expect(screen.locator('[data-test=live-state]')).toHaveAttribute('data-state', 'open')
}

test('a draw made and confirmed on the control page appears on the draw screen', async ({
  page,
  context,
  evenko,
  baseURL,
  checkA11y,
}) => {
  const { eventId, visitors } = await eventWithCheckedInVisitors(evenko, [
    ['Анна', 'Смирнова'],
    ['Борис', 'Кузнецов'],
  ])
  await signInByCookie(context, evenko, baseURL!)
  const screen = await context.newPage()
  // This screen plays the shuffle before the reveal, as a hall's screen does.
  await screen.emulateMedia({ reducedMotion: 'no-preference' })
  await openScreen(screen, `/event/${eventId}/draw-screen`)
  await expect(screen.getByText('Скоро розыгрыш!')).toBeVisible()

  await page.goto(`/event/${eventId}/draw`)
  await expect(page.locator('[data-test=eligible]')).toContainText('2')
  await page.getByRole('button', { name: 'Разыграть приз' }).click()
  const candidate = page.locator('[data-test=candidate]')
  const drawnName = (await candidate.locator('.candidate-name').textContent())!.trim()
  const drawn = visitors.find((v) => v.name === drawnName)!
  expect(drawn, `drawn "${drawnName}"`).toBeTruthy()
  // The ticket code comes with the live message of the draw.
  await expect(candidate).toContainText(drawn.code)

  const label = screen.locator('[data-test=reveal-label]')
  const name = screen.locator('[data-test=reveal-name]')
  await expect(name).toHaveText(drawn.name)
  await expect(label).toHaveText('Приглашаем на сцену')
  await expect(screen.getByText(`Билет ${drawn.code}`)).toBeVisible()

  await page.getByRole('button', { name: 'Подтвердить победителя' }).click()
  await expect(label).toHaveText('Победитель №1')
  await expect(name).toHaveText(drawn.name)
  await expect(page.locator('[data-test=winners]')).toContainText(drawn.name)
  await expect(page.locator('[data-test=eligible]')).toContainText('1')

  await checkA11y(page)
  await checkA11y(screen)
})

test('a skipped visitor leaves the pool, and an empty pool is explained', async ({
  page,
  context,
  evenko,
  baseURL,
}) => {
  const { eventId } = await eventWithCheckedInVisitors(evenko, [['Дарья', 'Соколова']])
  await signInByCookie(context, evenko, baseURL!)
  await page.goto(`/event/${eventId}/draw`)
  const drawButton = page.getByRole('button', { name: 'Разыграть приз' })

  await drawButton.click()
  await expect(page.locator('[data-test=candidate]')).toContainText('Дарья Соколова')
  await page.getByRole('button', { name: 'Пропустить' }).click()
  await expect(page.locator('[data-test=eligible]')).toContainText('0')
  await expect(page.getByText('Победителей пока нет.')).toBeVisible()

  await drawButton.click()
  await expect(page.getByRole('alert')).toContainText('Разыгрывать не среди кого')
})

test('the draw screen reconnects by itself after a server restart and catches up', async ({
  context,
  evenko,
  baseURL,
}) => {
  const { eventId, visitors } = await eventWithCheckedInVisitors(evenko, [
    ['Вера', 'Павлова'],
    ['Глеб', 'Орлов'],
  ])
  await signInByCookie(context, evenko, baseURL!)
  const screen = await context.newPage()
  await openScreen(screen, `/event/${eventId}/draw-screen`)
  const live = screen.locator('[data-test=live-state]')
  const label = screen.locator('[data-test=reveal-label]')
  const name = screen.locator('[data-test=reveal-name]')

  await evenko.halt()
  await expect(live).toHaveAttribute('data-state', 'reconnecting')
  await evenko.resume()
  // Confirmed while the screen is most likely still waiting to reconnect: it learns of this
  // winner live or, failing that, from the server once it is back.
  await drawAndConfirm(evenko, eventId, visitors[0])
  await expect(live).toHaveAttribute('data-state', 'open', { timeout: 30_000 })
  await expect(name).toHaveText(visitors[0].name)
  await expect(label).toHaveText('Победитель №1')

  await drawAndConfirm(evenko, eventId, visitors[1])
  await expect(name).toHaveText(visitors[1].name)
  await expect(label).toHaveText('Победитель №2')
})

test('the car draw made on its control page appears on the car draw screen', async ({
  page,
  context,
  evenko,
  baseURL,
  checkA11y,
}) => {
  const { showId } = await carShowWithVotes(evenko, [
    { description: 'Москвич-408', votes: 1 },
    { description: 'Волга ГАЗ-21, 1962', votes: 3 },
  ])
  await signInByCookie(context, evenko, baseURL!)
  const screen = await context.newPage()
  await openScreen(screen, `/auto/event/${showId}/draw-screen`)
  await expect(screen.getByText('Скоро объявим победителя!')).toBeVisible()

  await page.goto(`/auto/event/${showId}/draw`)
  await expect(page.locator('[data-test=total-votes]')).toHaveText('4')
  await page.getByRole('button', { name: 'Определить победителя' }).click()
  await page.getByRole('dialog').getByRole('button', { name: 'Определить' }).click()

  await expect(screen.locator('[data-test=reveal-name]')).toHaveText('Волга ГАЗ-21, 1962')
  await expect(screen.locator('[data-test=reveal-label]')).toHaveText('Победитель автошоу')
  await expect(screen.getByText('3 голоса')).toBeVisible()
  await expect(page.locator('[data-test=car-winner]')).toContainText('Волга ГАЗ-21, 1962')

  await checkA11y(page)
  await checkA11y(screen)
})
